/*
 * Bridges client requests to one sub-device over TCP, giving each client session its own
 * non-blocking connection, opened on its first request. The message info of frames going either
 * way is rewritten, so the sub-device sees this link's message ids and the client sees its own.
 * sendBridgedFrame takes a free id from the channel's ForwardedRequests, writes the framed request
 * and records it with a deadline. OnReady reads answers, and Returned restores the client's header
 * before handing the frame to the bridged callback. CheckTimeouts gives up on late requests, and
 * End does the same for every waiting request; both answer with DEVICE_DISCONNECTED error frames.
 */
#include "examples/device_demo/SubDeviceLink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "api/common/FrameWire.h"
#include "api/common/HeaderWords.h"
#include "api/common/TamrixStreamFraming.h"
#include "api/common/TamrixTcpUtilities.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "api/server/source/ZoApiRouter.h"
#include "zaos/ZoString.h"
#include "zaos/net/ZoWait.h"

using namespace Tamrix::Api;
namespace HW = Tamrix::Api::HeaderWords;

namespace {

// A whole decimal number in [low, high] (no sign, no space, nothing after it).
bool ParseNumber(std::string const& text, uint64_t low, uint64_t high, uint64_t& value) {
    // The lower bound is checked here; the upper bound is passed to zaos::ParseUnsigned.
    return zaos::ParseUnsigned(text.c_str(), high, value) && value >= low;
}

// Bytes read from one connection per pass.
constexpr size_t kReadBudget = 256 * 1024;

char const* const kLost = "connection to the device lost";

Error Disconnected(std::string text) {
    return ZError::fillError(ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED, std::move(text));
}

Error BridgedOnly() {
    return ZError::fillError(ERROR_PROTOCOL_CLIENT, UNSUPPORTED_METHOD,
                             "the sub-device link forwards bridged frames only");
}

// A non-blocking TCP socket connecting to `address`; -1 when it cannot even start.
int StartConnect(sockaddr_in const& address) {
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int const one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A non-blocking connect normally fails with EINPROGRESS, meaning the connection is under way;
    // any other error closes the socket and gives up.
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// When all kIds ids are taken, it makes room by dropping the oldest given-up request, whose late
// answer is then ignored. It fails when every id is still waited on. The search starts at next,
// the id after the last one added, so ids rotate instead of reusing one just freed.
bool ForwardedRequests::FreeId(uint16_t& id) {
    if (entries.size() >= kIds && !ForgetOldestGivenUp()) return false;
    while (entries.count(next) != 0) ++next;  // ends: at least one id is free
    id = next;
    return true;
}

void ForwardedRequests::Add(uint16_t id, Header const& request, Clock::time_point deadline) {
    next = static_cast<uint16_t>(id + 1);
    // The sequence number tells this use of the id from an earlier one, so Find can recognise
    // stale items in the waiting and givenUp queues.
    uint64_t const sequence = ++nextSequence;
    entries.emplace(id, Entry{request, deadline, sequence, false});
    waiting.emplace_back(id, sequence);
}

// Returns true, with the stored request, only for a request still waited on. A given-up entry is
// erased and uncounted but reported false, so its late answer is dropped like one never asked.
bool ForwardedRequests::Answered(uint16_t id, Header& request) {
    auto found = entries.find(id);
    if (found == entries.end()) return false;
    bool const waited = !found->second.givenUp;
    if (waited) {
        request = found->second.request;
    } else {
        --givenUpCount;
    }
    entries.erase(found);
    return waited;
}

// A queue item is live only while its id maps to an entry with the same sequence. An id that was
// answered and then reused leaves its old item matching nothing.
ForwardedRequests::Entry* ForwardedRequests::Find(Queue::value_type const& item) {
    auto found = entries.find(item.first);
    if (found == entries.end() || found->second.sequence != item.second) return nullptr;
    return &found->second;
}

bool ForwardedRequests::ForgetOldestGivenUp() {
    while (!givenUp.empty()) {
        auto const item = givenUp.front();
        givenUp.pop_front();
        if (Find(item) == nullptr) continue;  // its late answer came
        entries.erase(item.first);
        --givenUpCount;
        return true;
    }
    return false;
}

// Items are queued in Add order with deadlines of send time plus answerTimeoutMs, so the front
// holds the earliest deadline. The walk stops at the first item not yet due and returns its
// deadline as the next wake time. A due request is copied to late and marked givenUp, but it stays
// in entries so its id is not reused while a late answer may still come.
ForwardedRequests::Clock::time_point ForwardedRequests::Expire(Clock::time_point now,
                                                               std::vector<Header>& late) {
    while (!waiting.empty()) {
        Entry* const entry = Find(waiting.front());
        if (entry == nullptr) {
            waiting.pop_front();  // answered
            continue;
        }
        if (now < entry->deadline) return entry->deadline;
        late.push_back(entry->request);
        entry->givenUp = true;
        GiveUp(waiting.front());
        waiting.pop_front();
    }
    return Clock::time_point::max();
}

// At most kMaxGivenUp given-up ids are remembered; one more forgets the oldest.
void ForwardedRequests::GiveUp(Queue::value_type const& item) {
    givenUp.push_back(item);
    if (++givenUpCount > kMaxGivenUp) ForgetOldestGivenUp();
    // Late answers leave their items behind an unanswered one: the queue stays within twice the
    // ids it remembers.
    if (givenUp.size() > 2 * kMaxGivenUp) {
        givenUp.erase(std::remove_if(givenUp.begin(), givenUp.end(),
                                     [this](Queue::value_type const& i) { return !Find(i); }),
                      givenUp.end());
    }
}

// Returns the requests still waited on, in the order they were sent, and forgets everything else,
// given-up ids included.
std::vector<Header> ForwardedRequests::TakeAll() {
    std::vector<Header> requests;
    for (auto const& item : waiting) {
        if (Entry const* entry = Find(item)) requests.push_back(entry->request);
    }
    entries.clear();
    waiting.clear();
    givenUp.clear();
    givenUpCount = 0;
    return requests;
}

// The host is whatever lies between the first '=' and the last ':'. For example, "7=h:4000" gives
// device 7, host "h" and port 4000. Text whose last ':' comes before its '=' is refused, and
// address is written only on success.
bool ParseSubDeviceAddress(std::string const& text, SubDeviceAddress& address, std::string& error) {
    size_t const equals = text.find('=');
    size_t const colon = text.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
        error = "expected ID=HOST:PORT, got \"" + text + "\"";
        return false;
    }
    uint64_t id = 0;
    uint64_t port = 0;
    if (!ParseNumber(text.substr(0, equals), 1, 255, id)) {
        error = "the device id must be a number from 1 to 255 in \"" + text + "\"";
        return false;
    }
    std::string host = text.substr(equals + 1, colon - equals - 1);
    if (host.empty()) {
        error = "missing host in \"" + text + "\"";
        return false;
    }
    if (!ParseNumber(text.substr(colon + 1), 1, 65535, port)) {
        error = "the port must be a number from 1 to 65535 in \"" + text + "\"";
        return false;
    }
    address.deviceId = static_cast<uint8_t>(id);
    address.host = std::move(host);
    address.port = static_cast<uint16_t>(port);
    return true;
}

SubDeviceLink::SubDeviceLink(ZoPoller& devicePoller, tSettings const& linkSettings)
    : poller(devicePoller), settings(linkSettings) {}

SubDeviceLink::~SubDeviceLink() {
    for (auto& entry : channels) Close(*entry.second);
}

bool SubDeviceLink::Connect(std::string const& host, uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Only the first IPv4 result is kept, and its port is then replaced by the requested one.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        error = "cannot resolve " + host;
        return false;
    }
    std::memcpy(&address, found->ai_addr, sizeof address);
    ::freeaddrinfo(found);
    address.sin_port = htons(port);

    // Start-up only: a bounded wait for one connection that proves the sub-device is there.
    int const fd = StartConnect(address);
    // status starts as StartConnect's errno, or 0 when the socket started. It then becomes
    // ETIMEDOUT or the connect's SO_ERROR. The probe socket is closed either way; only address is
    // kept, for the per-session connections that Open makes.
    int status = fd < 0 ? errno : 0;
    if (fd >= 0) {
        socklen_t length = sizeof status;
        short revents = 0;
        if (ZoWaitFor(fd, POLLOUT, int64_t{settings.connectTimeoutMs} * 1000, revents) !=
            eZoWait::kReady) {
            status = ETIMEDOUT;
        } else {
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length);
        }
        ::close(fd);
    }
    if (status != 0) error = std::strerror(status);
    return status == 0;
}

// Returns null when the socket cannot start or the poller refuses it. The poll callback captures
// the fd as well as the session id, so OnReady can ignore events of a connection that has since
// been replaced.
SubDeviceLink::Channel* SubDeviceLink::Open(uint32_t sessionId) {
    int const fd = StartConnect(address);
    if (fd < 0) return nullptr;
    auto channel = std::make_unique<Channel>();
    channel->sessionId = sessionId;
    channel->fd = fd;
    ZoStreamConnection::tLimits limits;
    limits.baseReceiveBytes = 4096;
    limits.maxFrameBytes = settings.maxAnswerBytes;
    limits.maxQueuedBytes = settings.maxQueuedBytes;
    channel->stream = std::make_unique<ZoStreamConnection>(fd, TamrixStreamFraming::Rule(), limits);
    if (!poller.Add(fd, EPOLLIN,
                    [this, sessionId, fd](uint32_t events) { OnReady(sessionId, fd, events); })) {
        ::close(fd);
        return nullptr;
    }
    return channels.emplace(sessionId, std::move(channel)).first->second.get();
}

// An fd of -1 marks a closed channel, so a second Close does nothing.
void SubDeviceLink::Close(Channel& channel) {
    if (channel.fd < 0) return;
    poller.Remove(channel.fd);
    ::close(channel.fd);
    channel.fd = -1;
}

bool SubDeviceLink::Waiting(uint32_t sessionId) const {
    auto const found = channels.find(sessionId);
    return found != channels.end() && found->second->requests.WaitingCount() > 0;
}

void SubDeviceLink::SessionClosed(uint32_t sessionId) {
    // The client may still be there (it closed its session only): what waits is answered.
    auto found = channels.find(sessionId);
    if (found != channels.end()) End(*found->second, "the session was closed");
}

void SubDeviceLink::Answer(Header const& request, char const* text) {
    Frame answer =
        ZoApiRouter::CreateErrorFrame(request, ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED, text);
    if (bridged) bridged(answer);
}

// The lost flag makes End run once per channel. The channel moves to closed instead of being
// destroyed because End can run inside its own OnReady or Receive callback; CheckTimeouts frees it
// later. Waiting requests are answered only after the channel has left the map.
void SubDeviceLink::End(Channel& channel, char const* why) {
    if (channel.lost) return;
    channel.lost = true;
    Close(channel);
    std::vector<Header> const requests = channel.requests.TakeAll();
    auto found = channels.find(channel.sessionId);
    if (found != channels.end() && found->second.get() == &channel) {
        closed.push_back(std::move(found->second));
        channels.erase(found);
    }
    // The next request of the session opens a new connection.
    for (Header const& request : requests) Answer(request, why);
}

void SubDeviceLink::OnReady(uint32_t sessionId, int fd, uint32_t events) {
    auto found = channels.find(sessionId);
    // An event for an unknown session, or for a connection that End has replaced, is ignored.
    if (found == channels.end() || found->second->fd != fd) return;
    Channel& channel = *found->second;
    if (events & EPOLLOUT) {
        if (!channel.stream->Flush()) return End(channel, kLost);
        // Once the send queue is empty, writability is no longer watched; otherwise the poller
        // would report it on every pass.
        if (channel.stream->Queued() == 0) poller.Modify(fd, EPOLLIN);
    }
    if (!(events & (EPOLLIN | EPOLLERR | EPOLLHUP))) return;
    // Reads at most kReadBudget bytes per pass, so one busy sub-device cannot hold the loop. Each
    // complete frame goes to Returned, and returning false stops the read once the channel is
    // lost.
    auto const result = channel.stream->Receive(
        kReadBudget,
        [&](uint8_t const* data, uint32_t length) {
            Returned(channel, data, length);
            return !channel.lost;
        },
        [] {});
    if (result != ZoStreamConnection::eReceive::kOpen &&
        result != ZoStreamConnection::eReceive::kStopped) {
        End(channel, kLost);
    }
}

void SubDeviceLink::Returned(Channel& channel, uint8_t const* data, uint32_t length) {
    Frame frame;
    if (!frame.ParseFromArray(data, static_cast<int>(length))) return;
    uint32_t const messageId = HW::MessageId(frame.header().message_info());
    uint32_t word1 = HW::ComposeMessageInfo(channel.sessionId, messageId);
    if (HW::FrameType(frame.header().frame_info()) == FRAME_TYPE_RESPONSE) {
        Header request;
        // A response is matched to its request by the message id this link gave it.
        if (!channel.requests.Answered(static_cast<uint16_t>(messageId), request)) {
            return;  // already answered (time-out) or never asked
        }
        word1 = request.message_info();  // the client's own session and message id
    }
    // Whatever session id the sub-device wrote, the frame belongs to this connection's session.
    frame.mutable_header()->set_message_info(word1);
    if (bridged) bridged(frame);
}

SubDeviceLink::Clock::time_point SubDeviceLink::CheckTimeouts(Clock::time_point now) {
    // Channels ended during the last pass are freed here, when none of their callbacks can still
    // be running.
    closed.clear();
    Clock::time_point next = Clock::time_point::max();
    std::vector<Header> late;
    for (auto& entry : channels) next = std::min(next, entry.second->requests.Expire(now, late));
    for (Header const& request : late) Answer(request, "the sub-device did not answer in time");
    return next;
}

void SubDeviceLink::registerBridgedFrameCallback(std::function<void(Frame&)> callback) {
    bridged = std::move(callback);
}

// Every frame from the sub-device, notifications included, reaches the owner through the bridged
// callback, so this registration is ignored.
void SubDeviceLink::registerNotificationCallback(uint32_t, std::function<Error(Frame&)>) {}

std::future<Frame> SubDeviceLink::send(std::string const&, uint32_t, uint32_t, uint32_t,
                                       RouterClientSendOptions const&) {
    // Refuses with a future holding the BridgedOnly error as a ZDetailedException, which get()
    // rethrows.
    std::promise<Frame> refused;
    refused.set_exception(std::make_exception_ptr(ZDetailedException(ZError(BridgedOnly()))));
    return refused.get_future();
}

Error SubDeviceLink::sendWithCallback(std::string const&, uint32_t, uint32_t, uint32_t,
                                      std::function<void(Frame const&)>) {
    return BridgedOnly();
}

// The session id in the client's message info selects the channel, which is opened on first use.
// Example: a request from session 5 with message id 40 that is given link id 12 goes out with
// message info composed of 5 and 12. Its answer comes back with id 12, is found in
// ForwardedRequests, and leaves with the stored word for 5 and 40.
Error SubDeviceLink::sendBridgedFrame(Frame const& frame) {
    uint32_t const word1 = frame.header().message_info();
    uint32_t const sessionId = HW::SessionId(word1);
    auto found = channels.find(sessionId);
    Channel* channel = found != channels.end() ? found->second.get() : Open(sessionId);
    if (channel == nullptr) return Disconnected("cannot connect to the sub-device");

    uint16_t id = 0;
    if (!channel->requests.FreeId(id)) {
        return Disconnected("too many requests wait for the sub-device");
    }
    // The frame's wire form with this connection's message id, written directly from a copy of
    // the header and the frame's own payload, which spares a copy of the payload.
    Header header = frame.header();
    header.set_message_info(HW::ComposeMessageInfo(sessionId, id));
    std::string const& payload = frame.payload();
    FrameWire const wire(header, payload.data(), payload.size());
    size_t const size = wire.Size();
    if (size > TamrixTcpUtilities::kMaxFrameLength) {
        return ZError::fillError(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                                 "the request is too large for the stream");
    }
    if (size > settings.maxRequestBytes) {
        return ZError::fillError(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                                 "the request is too large for the sub-device (" +
                                     std::to_string(settings.maxRequestBytes) + " bytes at most)");
    }
    // unit is a member buffer, resized for each request: the stream header followed by the frame's
    // wire form.
    unit.resize(TamrixTcpUtilities::kHeaderSize + size);
    TamrixTcpUtilities().PrependHeader(unit.data(), static_cast<unsigned int>(size));
    wire.Write(unit.data() + TamrixTcpUtilities::kHeaderSize);
    switch (channel->stream->Send(unit.data(), unit.size())) {
        case ZoStreamConnection::eSend::kSent:
            break;
        case ZoStreamConnection::eSend::kQueued:
            // The rest is queued in the stream; watching EPOLLOUT lets OnReady flush it.
            poller.Modify(channel->fd, EPOLLIN | EPOLLOUT);
            break;
        case ZoStreamConnection::eSend::kRefused:
            return Disconnected("the sub-device does not read its requests");
        case ZoStreamConnection::eSend::kFailed:
            End(*channel, kLost);
            return Disconnected(kLost);
    }
    // The request is recorded only once it has been written or queued. The client's original
    // header is kept for the answer, and the deadline counts from now.
    channel->requests.Add(id, frame.header(),
                          Clock::now() + std::chrono::milliseconds(settings.answerTimeoutMs));
    return Error();
}

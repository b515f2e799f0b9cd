#include "api/client/RouterClient.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "api/client/TransportClientTcp.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZBasicException.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {

namespace {

using Clock = std::chrono::steady_clock;
using google::protobuf::io::CodedOutputStream;

constexpr uint32_t kMessageIds = 0x10000;
// How long the background thread leaves the transport to blocking callers after one of them
// received its answer: back-to-back calls then receive their own answers.
constexpr auto kLinger = std::chrono::milliseconds(2);
// Longest wait of one background receive step.
constexpr auto kIdleStep = std::chrono::milliseconds(500);
constexpr long long kLongestStepUs = 3600LL * 1000000;

// The router client sending on this thread, if any: a connection loss it reports is handled
// once its send is over (the loss ends calls, whose functions may send again).
thread_local RouterClient const* sendingRouter = nullptr;

Error Fail(ErrorCodes code, SubErrorCodes subCode, std::string text) {
    return ZError::fillError(code, subCode, std::move(text));
}

Error NotSentInTime(uint32_t timeoutMs) {
    return Fail(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT,
                "request not sent within " + std::to_string(timeoutMs) + " ms");
}

long long MicrosecondsUntil(Clock::time_point until) {
    auto const now = Clock::now();
    if (until <= now) return 0;
    if (until == Clock::time_point::max()) return kLongestStepUs;
    long long const left =
        std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
    return std::min(left, kLongestStepUs);
}

Clock::time_point After(uint32_t milliseconds) {
    return Clock::now() + std::chrono::milliseconds(milliseconds);
}

void Report(char const* what, std::exception const& e) {
    std::printf("%s: %s\n", what, e.what());
    std::fflush(stdout);
}

}  // namespace

// A blocking caller that waits for its answer or for its turn to receive.
struct RouterClient::Waiter {
    ResponseSlot* slot;
    std::condition_variable wake;
};

// One registered notification function. `running` is held while it runs, so a withdrawal can
// wait for a run in progress.
struct RouterClient::NotificationTarget {
    uint32_t registration = 0;
    std::function<Error(Frame&)> function;
    std::mutex running;
    bool withdrawn = false;
};

RouterClient::RouterClient(std::unique_ptr<ITransportClient> transport, uint32_t callbackTimeoutMs)
    : RouterClient(std::move(transport), RouterClientOptions{callbackTimeoutMs}) {}

RouterClient::RouterClient(std::unique_ptr<ITransportClient> transport,
                           RouterClientOptions const& options)
    : transportClient(std::move(transport)),
      frameHandler(options.callbackTimeoutMs),
      settings(options) {
    if (!transportClient->receivesOnOwnThread()) {
        receiving = Receiving::kOwner;
    } else if (transportClient->handOverReceiving()) {
        receiving = Receiving::kBackground;
    } else {
        receiving = Receiving::kTransportThread;
    }
    if (auto* tcp = dynamic_cast<TransportClientTcp*>(transportClient.get())) {
        tcp->setConnectTimeoutMs(options.connectTimeoutMs);
        tcp->setSendTimeoutMs(options.sendTimeoutMs);
    }
    transportClient->onMessage(
        [this](char const* data, uint32_t length) { dispatch(data, length); });
    transportClient->onConnectionLost([this] { connectionLost(); });
    if (receiving != Receiving::kOwner) {
        background = std::thread(&RouterClient::backgroundLoop, this);
    }
}

RouterClient::~RouterClient() {
    {
        std::lock_guard<std::mutex> lock(receiveMutex);
        stopping = true;
    }
    backgroundWake.notify_all();
    transportClient->interruptReceive();
    if (background.joinable()) background.join();
    disconnect();
}

Error RouterClient::disconnectedError() const {
    return Fail(ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED,
                everConnected ? "connection to the device lost" : "not connected to a device");
}

bool RouterClient::connect(std::string const& host, uint32_t port) {
    {
        // No receive step may run on the old connection's state while the transport reconnects.
        std::unique_lock<std::mutex> lock(receiveMutex);
        reconnecting = true;
        transportClient->interruptReceive();
        receiverLeft.wait(lock, [&] {
            return leader == std::thread::id() || leader == std::this_thread::get_id();
        });
    }
    lost = true;
    bool const connected = transportClient->connect(host, port);
    abandonPending();  // calls of the old connection can no longer be answered
    everConnected = everConnected || connected;
    lost = !connected;
    {
        std::lock_guard<std::mutex> lock(receiveMutex);
        reconnecting = false;
        backgroundIdle = Clock::now();
    }
    backgroundWake.notify_all();
    return connected;
}

void RouterClient::disconnect() {
    lost = true;
    transportClient->disconnect();
    abandonPending();
}

void RouterClient::connectionLost() {
    lost = true;
    if (sendingRouter == this) {
        lossToReport = true;
        return;
    }
    abandonPending();
}

void RouterClient::abandonPending() {
    try {
        frameHandler.abandonAll(disconnectedError());
    } catch (std::exception const& e) {
        Report("A response function failed", e);
    }
    wakeAllWaiters();
}

void RouterClient::setSessionId(uint32_t id) {
    sessionId = id & 0xFFFF;
}

void RouterClient::registerBridgedFrameCallback(std::function<void(Frame&)> callback) {
    std::lock_guard<std::mutex> lock(callbacksMutex);
    bridgedFrameCallback = std::move(callback);
}

void RouterClient::registerNotificationCallback(uint32_t serviceId,
                                                std::function<Error(Frame&)> callback) {
    addNotificationCallback(serviceId, std::move(callback));
}

uint32_t RouterClient::addNotificationCallback(uint32_t serviceId,
                                               std::function<Error(Frame&)> callback) {
    auto target = std::make_shared<NotificationTarget>();
    target->function = std::move(callback);
    std::lock_guard<std::mutex> lock(callbacksMutex);
    if (++lastRegistration == 0) ++lastRegistration;
    target->registration = lastRegistration;
    // The list is replaced, never changed: a dispatch in progress keeps the one it took.
    auto& entry = notificationTargets[serviceId];
    auto next = std::make_shared<Targets>(entry ? *entry : Targets());
    next->push_back(target);
    entry = std::move(next);
    return target->registration;
}

void RouterClient::withdrawNotificationCallback(uint32_t serviceId, uint32_t registration) {
    std::shared_ptr<NotificationTarget> withdrawn;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        auto found = notificationTargets.find(serviceId);
        if (found == notificationTargets.end()) return;
        auto next = std::make_shared<Targets>();
        for (auto const& target : *found->second) {
            if (target->registration == registration) {
                withdrawn = target;
            } else {
                next->push_back(target);
            }
        }
        found->second = std::move(next);
    }
    if (withdrawn) {
        std::lock_guard<std::mutex> running(withdrawn->running);  // waits for a run in progress
        withdrawn->withdrawn = true;
    }
}

uint32_t RouterClient::takeMessageId(std::function<void(uint32_t)> const& registerId) {
    std::lock_guard<std::mutex> lock(idMutex);
    for (uint32_t tries = 0; tries < kMessageIds; ++tries) {
        lastMessageId = (lastMessageId + 1) % kMessageIds;
        if (!frameHandler.isPending(lastMessageId)) break;
    }
    // With every id pending, the oldest requests were abandoned long ago: the id is reused.
    registerId(lastMessageId);
    return lastMessageId;
}

template <typename Write>
RouterClient::Sent RouterClient::transmit(size_t size, Write const& write,
                                          Clock::time_point deadline, Error& failure) {
    if (lost) {
        failure = disconnectedError();
        return Sent::kFailed;
    }
    if (size > transportClient->getMaxTxBufferSize()) {
        failure = Fail(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                       "frame of " + std::to_string(size) + " bytes is too large to send");
        return Sent::kFailed;
    }
    Sent sent = Sent::kFailed;
    {
        std::unique_lock<std::timed_mutex> lock(txMutex, std::defer_lock);
        if (!lock.try_lock_until(deadline)) return Sent::kTimedOut;
        uint32_t const length = static_cast<uint32_t>(size);
        uint8_t* buffer = transportClient->getTxBuffer(length);
        if (buffer == nullptr) {
            failure = Fail(ERROR_PROTOCOL_CLIENT, TOO_LARGE_ENCODED_FRAME_BUFFER,
                           "no transmit buffer for a frame of " + std::to_string(size) + " bytes");
            return Sent::kFailed;
        }
        if (!write(buffer)) {
            failure =
                Fail(ERROR_PROTOCOL_CLIENT, FRAME_ENCODING_ERR, "frame could not be serialized");
            return Sent::kFailed;
        }
        RouterClient const* const outer = sendingRouter;
        sendingRouter = this;
        try {
            sent =
                transportClient->sendBefore(reinterpret_cast<char const*>(buffer), length, deadline)
                    ? Sent::kWhole
                    : Sent::kTimedOut;
        } catch (std::exception const& e) {
            failure =
                lost ? disconnectedError() : Fail(ERROR_PROTOCOL_CLIENT, SEND_FAILED, e.what());
        }
        sendingRouter = outer;
    }
    if (lossToReport.exchange(false)) abandonPending();
    return sent;
}

RouterClient::Sent RouterClient::sendRequest(std::string const& payload, uint32_t serviceVersion,
                                             uint32_t functionUid, uint32_t deviceId,
                                             uint32_t messageId, Clock::time_point deadline,
                                             Error& failure) {
    Header header;
    header.set_frame_info(HeaderWords::ComposeFrameInfo(FRAME_TYPE_REQUEST, deviceId, 0, 0));
    header.set_message_info(HeaderWords::ComposeMessageInfo(sessionId, messageId));
    header.set_service_info(HeaderWords::ComposeServiceInfo(
        functionUidServiceId(functionUid), functionUidFunctionId(functionUid), serviceVersion));
    header.set_payload_info(HeaderWords::ComposePayloadInfo(payload.size()));
    // The frame's wire form written directly (field 1: header, field 2: payload, left out when
    // empty), which spares a Frame and a copy of the payload.
    size_t const headerSize = header.ByteSizeLong();
    size_t size = 1 + CodedOutputStream::VarintSize64(headerSize) + headerSize;
    if (!payload.empty())
        size += 1 + CodedOutputStream::VarintSize64(payload.size()) + payload.size();
    auto const write = [&](uint8_t* out) {
        *out++ = 0x0A;
        out = CodedOutputStream::WriteVarint64ToArray(headerSize, out);
        out = header.SerializeWithCachedSizesToArray(out);
        if (!payload.empty()) {
            *out++ = 0x12;
            out = CodedOutputStream::WriteVarint64ToArray(payload.size(), out);
            std::memcpy(out, payload.data(), payload.size());
        }
        return true;
    };
    return transmit(size, write, deadline, failure);
}

std::future<Frame> RouterClient::send(std::string const& payload, uint32_t serviceVersion,
                                      uint32_t functionUid, uint32_t deviceId,
                                      RouterClientSendOptions const& options) {
    auto const deadline = After(options.timeoutMs);
    std::future<Frame> future;
    uint32_t const messageId =
        takeMessageId([&](uint32_t id) { future = frameHandler.registerMessage(id); });
    Error failure;
    Sent const sent =
        sendRequest(payload, serviceVersion, functionUid, deviceId, messageId, deadline, failure);
    if (sent == Sent::kWhole) {
        ensureReceiver(Clock::time_point::min());  // the future's owner does not receive
        return future;
    }
    if (sent == Sent::kTimedOut) failure = NotSentInTime(options.timeoutMs);
    HeaderInfo header;
    header.messageInfo = messageId;
    try {
        frameHandler.setMessageException(header, failure);
    } catch (ZBasicException const&) {
        // Already ended by the connection loss.
    }
    return future;
}

Error RouterClient::registerCallback(std::string const& payload, uint32_t serviceVersion,
                                     uint32_t functionUid, uint32_t deviceId, uint32_t timeoutMs,
                                     std::function<void(Frame const&)> callback) {
    auto const now = Clock::now();
    auto const deadline = now + std::chrono::milliseconds(timeoutMs);
    uint32_t const messageId = takeMessageId(
        [&](uint32_t id) { frameHandler.registerMessageCallback(id, callback, timeoutMs); });
    Error failure;
    auto const sendDeadline =
        std::min(deadline, now + std::chrono::milliseconds(settings.sendTimeoutMs));
    Sent const sent = sendRequest(payload, serviceVersion, functionUid, deviceId, messageId,
                                  sendDeadline, failure);
    if (sent == Sent::kWhole) {
        ensureReceiver(deadline);
        return Error();
    }
    if (sent == Sent::kTimedOut) failure = NotSentInTime(timeoutMs);
    // Ended on the receiving side, never on this thread.
    frameHandler.failCallback(messageId, failure);
    ensureReceiver(Clock::time_point::min());
    return failure;
}

Error RouterClient::sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                                     uint32_t functionUid, uint32_t deviceId,
                                     std::function<void(Frame const&)> callback) {
    return registerCallback(payload, serviceVersion, functionUid, deviceId,
                            settings.callbackTimeoutMs, std::move(callback));
}

Error RouterClient::sendWithTimeout(std::string const& payload, uint32_t serviceVersion,
                                    uint32_t functionUid, uint32_t deviceId, uint32_t timeoutMs,
                                    std::function<void(Frame const&)> callback) {
    return registerCallback(payload, serviceVersion, functionUid, deviceId, timeoutMs,
                            std::move(callback));
}

Error RouterClient::sendBridgedFrame(Frame const& frame) {
    size_t const size = frame.ByteSizeLong();
    auto const write = [&](uint8_t* out) {
        return frame.SerializeToArray(out, static_cast<int>(size));
    };
    Error failure;
    Sent const sent = transmit(size, write, After(settings.sendTimeoutMs), failure);
    if (sent == Sent::kTimedOut) return NotSentInTime(settings.sendTimeoutMs);
    return sent == Sent::kWhole ? Error() : failure;
}

bool RouterClient::exchange(std::string const& payload, uint32_t serviceVersion,
                            uint32_t functionUid, uint32_t deviceId,
                            RouterClientSendOptions const& options, Frame& answer,
                            std::function<void(Frame const&)> const& onAnswer) {
    auto const deadline = After(options.timeoutMs);
    ResponseSlot slot;
    if (onAnswer) slot.onAnswer = &onAnswer;
    uint32_t const messageId =
        takeMessageId([&](uint32_t id) { frameHandler.registerSlot(id, &slot); });
    Error failure;
    Sent const sent =
        sendRequest(payload, serviceVersion, functionUid, deviceId, messageId, deadline, failure);
    if (sent == Sent::kFailed && frameHandler.withdraw(messageId)) {
        throw ZDetailedException(ZError(failure));
    }
    bool done = sent == Sent::kWhole ? awaitSlot(slot, deadline) : slot.done.load();
    if (!done) {
        if (frameHandler.withdraw(messageId)) return false;
        awaitSlot(slot, Clock::time_point::max());  // its answer is being delivered right now
    }
    if (slot.error) std::rethrow_exception(slot.error);
    answer.Swap(&slot.frame);
    return true;
}

Frame RouterClient::call(std::string const& payload, uint32_t functionUid,
                         RouterClientSendOptions const& options, uint32_t deviceId) {
    Frame answer;
    if (!exchange(payload, 1, functionUid, deviceId, options, answer, {})) {
        throw ZDetailedException(
            ZError(Fail(ERROR_PROTOCOL_CLIENT, METHOD_TIMEOUT, "Request timed out")));
    }
    return answer;
}

bool RouterClient::canLead() const {
    return receiving != Receiving::kTransportThread && !reconnecting &&
           (leader == std::thread::id() || leader == std::this_thread::get_id());
}

bool RouterClient::awaitSlot(ResponseSlot& slot, Clock::time_point deadline) {
    if (slot.done.load(std::memory_order_acquire)) return true;
    Waiter self{&slot, {}};
    std::unique_lock<std::mutex> lock(receiveMutex);
    for (;;) {
        if (slot.done.load(std::memory_order_acquire)) {
            // A turn to receive handed to this caller passes on to the next one.
            if (leader == std::thread::id() && !waiters.empty()) {
                waiters.front()->wake.notify_one();
            }
            return true;
        }
        if (canLead()) {
            std::thread::id const previous = leader;
            leader = std::this_thread::get_id();
            lock.unlock();
            leadUntil(slot, deadline);
            lock.lock();
            stopLeading(previous);
            if (slot.done.load() || Clock::now() >= deadline) return slot.done.load();
            continue;  // stepped aside for a reconnection: wait like the others
        }
        if (Clock::now() >= deadline) return false;
        // Listed before the slot is looked at again: the delivering thread, which marks the
        // slot done and then looks for waiters, cannot miss this one.
        waiters.push_back(&self);
        ++waiterCount;
        if (!slot.done.load()) {
            if (deadline == Clock::time_point::max()) {
                self.wake.wait(lock);
            } else {
                self.wake.wait_until(lock, deadline);
            }
        }
        waiters.erase(std::find(waiters.begin(), waiters.end(), &self));
        --waiterCount;
    }
}

void RouterClient::leadUntil(ResponseSlot const& slot, Clock::time_point deadline) {
    while (!slot.done.load(std::memory_order_acquire) && Clock::now() < deadline && !reconnecting) {
        auto const due = frameHandler.nextExpiry();
        int32_t const step = receiveStep(std::min(deadline, due));
        if (Clock::now() >= due) expire();
        // Not connected: whatever ends the slot comes from another thread.
        if (step < 0 && !slot.done.load(std::memory_order_acquire)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void RouterClient::stopLeading(std::thread::id previous) {
    leader = previous;
    if (previous != std::thread::id()) return;  // a nested call: the outer one goes on receiving
    receiverLeft.notify_all();
    if (!waiters.empty()) {  // a blocking caller takes over
        waiters.front()->wake.notify_one();
        return;
    }
    if (receiving != Receiving::kBackground) return;
    // The background thread takes over: at once when calls wait for it, else after a while.
    auto const now = Clock::now();
    backgroundIdle = frameHandler.hasPending() ? now : now + kLinger;
    if (backgroundWaitsUntil > backgroundIdle) backgroundWake.notify_one();
}

int32_t RouterClient::receiveStep(Clock::time_point until) {
    if (lost) return TransportClientTcp::kNotRunning;
    leaderWaitEnd = until.time_since_epoch().count();
    return transportClient->processReceive(static_cast<long>(MicrosecondsUntil(until)));
}

void RouterClient::expire() {
    try {
        frameHandler.expireCallbacks();
    } catch (std::exception const& e) {
        Report("A response function failed", e);
    }
}

void RouterClient::ensureReceiver(Clock::time_point due) {
    // The common case of many calls in flight: the background thread is receiving and looks at
    // the time-outs before this one is due.
    if (backgroundInStep && due.time_since_epoch().count() >= leaderWaitEnd) return;
    std::lock_guard<std::mutex> lock(receiveMutex);
    if (leader == std::thread::id() || receiving == Receiving::kTransportThread) {
        backgroundIdle = std::min(backgroundIdle, Clock::now());
        if (backgroundWaitsUntil > due || backgroundWaitsUntil > backgroundIdle) {
            backgroundWake.notify_one();
        }
    } else if (due.time_since_epoch().count() < leaderWaitEnd.load()) {
        transportClient->interruptReceive();  // the receiving thread looks at the time-outs
    }
}

int32_t RouterClient::processReceive(long waitUs) {
    std::unique_lock<std::mutex> lock(receiveMutex);
    if (!canLead()) return 0;
    std::thread::id const previous = leader;
    leader = std::this_thread::get_id();
    lock.unlock();
    auto const until = Clock::now() + std::chrono::microseconds(std::max(waitUs, 0L));
    auto const due = frameHandler.nextExpiry();
    int32_t const step = receiveStep(std::min(until, due));
    if (Clock::now() >= due) expire();
    lock.lock();
    stopLeading(previous);
    return step;
}

void RouterClient::backgroundLoop() {
    std::thread::id const self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(receiveMutex);
    while (!stopping) {
        auto const now = Clock::now();
        bool const mayReceive = receiving == Receiving::kBackground && !reconnecting && !lost &&
                                leader == std::thread::id();
        if (mayReceive && now >= backgroundIdle) {
            leader = self;
            lock.unlock();
            slotCompleted = false;
            auto const due = frameHandler.nextExpiry();
            backgroundInStep = true;
            receiveStep(std::min(now + kIdleStep, due));
            backgroundInStep = false;
            if (Clock::now() >= due) expire();
            lock.lock();
            leader = std::thread::id();
            receiverLeft.notify_all();
            // A blocking caller was served and nothing else waits: let the next call receive its
            // own answer.
            if (slotCompleted.exchange(false) && !frameHandler.hasPending()) {
                backgroundIdle = Clock::now() + kLinger;
            }
            if (!waiters.empty()) waiters.front()->wake.notify_one();
            continue;
        }
        // Off the transport: sleep until the next expiry, or the end of the linger.
        auto until = frameHandler.nextExpiry();
        if (mayReceive) until = std::min(until, backgroundIdle);
        backgroundWaitsUntil = until;
        if (until == Clock::time_point::max()) {
            backgroundWake.wait(lock);
        } else {
            backgroundWake.wait_until(lock, until);
        }
        backgroundWaitsUntil = Clock::time_point::min();
        lock.unlock();
        expire();
        lock.lock();
    }
}

void RouterClient::dispatch(char const* data, uint32_t length) {
    try {
        Frame frame;
        if (!frame.ParseFromArray(data, static_cast<int>(length))) {
            std::printf("Dropped a received frame that does not parse (%u bytes)\n", length);
            return;
        }
        if (HeaderWords::FrameType(frame.header().frame_info()) == FRAME_TYPE_NOTIFICATION) {
            deliverNotification(frame);
            return;
        }
        ResponseSlot* completed = nullptr;
        Error const result = frameHandler.manageReceivedMessage(frame, &completed);
        if (completed != nullptr) {
            slotCompleted = true;
            if (waiterCount > 0) wakeWaiter(completed);
            return;
        }
        if (result.sub_error_code() == UNREGISTERED_FRAME_RECEIVED) {
            std::function<void(Frame&)> bridged;
            {
                std::lock_guard<std::mutex> lock(callbacksMutex);
                bridged = bridgedFrameCallback;
            }
            // Answers to frames bridged for a sub-device carry their original client's ids.
            if (bridged) bridged(frame);
        }
    } catch (std::exception const& e) {
        Report("Exception while dispatching a received frame", e);
    }
}

void RouterClient::deliverNotification(Frame& frame) {
    std::shared_ptr<Targets const> targets;
    std::function<void(Frame&)> bridged;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex);
        auto found =
            notificationTargets.find(HeaderWords::ServiceId(frame.header().service_info()));
        if (found != notificationTargets.end()) targets = found->second;
        if (targets == nullptr || targets->empty()) bridged = bridgedFrameCallback;
    }
    if (targets == nullptr || targets->empty()) {
        if (bridged) bridged(frame);
        return;
    }
    for (auto const& target : *targets) {
        std::lock_guard<std::mutex> running(target->running);
        if (target->withdrawn) continue;
        Error const result = target->function(frame);
        if (result.sub_error_code() == NO_MORE_STORAGE_SPACE) {
            uint64_t const dropped = ++notificationsDropped;
            if ((dropped & (dropped - 1)) == 0) {  // 1, 2, 4, 8, ...: a clear trace, no flood
                std::printf(
                    "%llu notifications dropped so far: notification callbacks do not "
                    "keep up\n",
                    static_cast<unsigned long long>(dropped));
                std::fflush(stdout);
            }
        }
    }
}

void RouterClient::wakeWaiter(ResponseSlot* slot) {
    std::lock_guard<std::mutex> lock(receiveMutex);
    for (Waiter* waiter : waiters) {
        if (waiter->slot == slot) waiter->wake.notify_one();
    }
}

void RouterClient::wakeAllWaiters() {
    {
        std::lock_guard<std::mutex> lock(receiveMutex);
        for (Waiter* waiter : waiters) waiter->wake.notify_one();
    }
    transportClient->interruptReceive();  // a receiving caller looks at its slot again
}

}  // namespace Api
}  // namespace Tamrix

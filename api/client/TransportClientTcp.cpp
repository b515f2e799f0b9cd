#include "api/client/TransportClientTcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <utility>

#include "api/client/ClientSocket.h"
#include "api/client/ReportException.h"
#include "api/common/TamrixStreamFraming.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "zaos/net/ZoStreamConnection.h"

namespace Tamrix {
namespace Api {

namespace {

constexpr uint32_t kStreamHeaderSize = TamrixTcpUtilities::kHeaderSize;
constexpr uint32_t kInitialCapacity = kStreamHeaderSize + 65495;
// Bytes one receive step reads at most, so that a flood cannot hold the receiving thread.
constexpr size_t kReadBudget = 256 * 1024;

ZoStreamConnection::tLimits StreamLimits() {
    ZoStreamConnection::tLimits limits;
    limits.baseReceiveBytes = kInitialCapacity;
    limits.maxFrameBytes = TransportClientTcp::kMaxFrameSize;
    // Units are handed over one at a time: the queue only ever holds the rest of one.
    limits.maxQueuedBytes = kStreamHeaderSize + size_t{TransportClientTcp::kMaxFrameSize};
    return limits;
}

// Waits until fd is writable (or failed) or the deadline passes; false on the deadline.
bool WritableBefore(int fd, ITransportClient::Deadline deadline) {
    int64_t const left = ZoMicrosecondsUntil(deadline);
    short revents = 0;
    // A failed wait is not reported here: the next send or SO_ERROR tells.
    return left > 0 && ZoWaitFor(fd, POLLOUT, left, revents) != eZoWait::kTimedOut;
}

// As above, also false once `cut` says so (asked every kCutCheckInterval).
bool WritableBefore(int fd, ITransportClient::Deadline deadline, std::function<bool()> const& cut) {
    while (!cut()) {
        auto const slice = std::chrono::steady_clock::now() + kCutCheckInterval;
        if (WritableBefore(fd, std::min(deadline, slice))) return true;
        if (slice >= deadline) return false;
    }
    return false;
}

[[noreturn]] void SendFailed(int error) {
    std::printf("Error Sending: %s", std::strerror(error));
    std::fflush(stdout);
    // The connection is lost with it (the caller stops the transport).
    throw TransportNotConnected("sendto() failed with error code : " + std::to_string(error));
}

}  // namespace

struct TransportClientTcp::Connection {
    explicit Connection(int fd)
        : socket(fd), stream(fd, TamrixStreamFraming::Rule(), StreamLimits()) {}

    ClientSocket socket;
    ZoStreamConnection stream;
    std::atomic<bool> dropped{false};  // no frame of it is delivered any more
};

TransportClientTcp::TransportClientTcp(bool useInternalRecvThread)
    : useInternalRecvThread(useInternalRecvThread) {
    txBuffer =
        tcpUtilities.ResizeBuffer(static_cast<uint8_t*>(nullptr), 0, kInitialCapacity, txCapacity);
    if (txBuffer == nullptr) throw std::bad_alloc();
}

TransportClientTcp::~TransportClientTcp() {
    disconnect();
    std::free(txBuffer);
}

std::shared_ptr<TransportClientTcp::Connection> TransportClientTcp::currentConnection() {
    std::lock_guard<std::mutex> lock(socketMutex);
    return connection;
}

bool TransportClientTcp::connect(std::string hostText, uint32_t portNumber) {
    return connectBefore(std::move(hostText), portNumber, Deadline::max());
}

bool TransportClientTcp::connectBefore(std::string hostText, uint32_t portNumber,
                                       Deadline deadline) {
    disconnect();
    uint64_t const epoch = cuts;  // a cutShort() from now on ends this connect
    auto const cut = [this, epoch] { return cuts != epoch; };
    deadline = std::min(
        deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs));

    sockaddr_in address{};
    if (!ResolveIpv4Before(hostText, portNumber, address, deadline, cut)) return false;
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::printf("socket() failed with error code : %d", errno);
        std::fflush(stdout);
        return false;
    }
    int const one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Connect without blocking and wait for the outcome until the deadline or a cut.
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            error = ETIMEDOUT;
            if (WritableBefore(fd, deadline, cut)) {
                socklen_t length = sizeof error;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        std::printf("There was a problem connecting to the server. Aborting\n");
        std::fflush(stdout);
        return false;
    }

    // A fresh connection: nothing received or left unsent by the previous one carries over.
    auto fresh = std::make_shared<Connection>(fd);
    {
        // Opened under the lock a loss report decides under: a late report of the old
        // connection finds it replaced and leaves this one's state alone. A cut made up to
        // here ends this connect; one made later shuts the connection down.
        std::lock_guard<std::mutex> lock(socketMutex);
        if (cut()) return false;  // `fresh` closes the descriptor
        host = hostText;
        port = portNumber;
        connection = std::move(fresh);
        running = true;
        connected = true;
    }
    if (useInternalRecvThread) receiver.start([this] { receiveThread(running); });
    return true;
}

void TransportClientTcp::cutShort() {
    std::shared_ptr<Connection> old;
    {
        // Under the lock connect() opens a connection under: a connect() on another thread
        // leaves either the old state stopped or its new one whole.
        std::lock_guard<std::mutex> lock(socketMutex);
        ++cuts;
        old.swap(connection);
        running = false;
        connected = false;
    }
    // Wakes whoever waits on the descriptor; it is closed when the last of them lets go.
    if (old) {
        old->dropped = true;
        ::shutdown(old->socket.fd, SHUT_RDWR);
    }
    interruptReceive();
}

void TransportClientTcp::disconnect() {
    cutShort();
    receiver.stop();
}

bool TransportClientTcp::handOverReceiving() {
    // A running receive thread ends after its step; the connection and what it holds stay.
    useInternalRecvThread = false;
    interruptReceive();
    receiver.stop();
    return true;
}

void TransportClientTcp::interruptReceive() {
    wake.Signal();
}

size_t TransportClientTcp::receiveCapacity() {
    std::shared_ptr<Connection> const current = currentConnection();
    return current ? current->stream.Reassembler().Capacity() : 0;
}

void TransportClientTcp::connectionLost(std::shared_ptr<Connection> lost) {
    bool wasRunning = false;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (lost == nullptr || connection != lost) return;  // disconnected or reconnected meanwhile
        connection.reset();
        connected = false;
        // Only the first failure after a connect reports; a disconnect() in progress does not.
        wasRunning = running.exchange(false);
    }
    lost->dropped = true;
    // The peer sees the end now, also while another thread still holds the connection.
    ::shutdown(lost->socket.fd, SHUT_RDWR);
    lost.reset();  // the descriptor closes when the last thread using it lets go
    if (!wasRunning) return;
    auto const report = lostCallback.get();
    if (*report) (*report)();
}

int32_t TransportClientTcp::failed(std::shared_ptr<Connection> lost, int error) {
    connectionLost(std::move(lost));
    return -error;
}

void TransportClientTcp::send(char const* data, uint32_t length) {
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(sendTimeoutMs);
    if (!sendBefore(data, length, deadline)) {
        throw std::runtime_error("send() timed out after " + std::to_string(sendTimeoutMs) + " ms");
    }
}

bool TransportClientTcp::flushBefore(Connection& target, Deadline deadline) {
    while (true) {
        if (!target.stream.Flush()) SendFailed(errno);
        if (target.stream.Queued() == 0) return true;
        if (!WritableBefore(target.socket.fd, deadline)) return false;
    }
}

bool TransportClientTcp::sendBefore(char const* data, uint32_t length, Deadline deadline) {
    return sendWithin(data, length, deadline, deadline) == Sent::kWhole;
}

TransportClientTcp::Sent TransportClientTcp::sendUnit(Connection& target, uint8_t const* unit,
                                                      size_t total, Deadline startBy,
                                                      Deadline finishBy) {
    // The rest of a unit cut short by an earlier deadline goes first.
    if (!flushBefore(target, startBy)) return Sent::kNothing;
    switch (target.stream.Send(unit, total)) {
        case ZoStreamConnection::eSend::kSent:
            return Sent::kWhole;
        case ZoStreamConnection::eSend::kQueued:
            break;
        case ZoStreamConnection::eSend::kRefused:  // not on an empty queue
        case ZoStreamConnection::eSend::kFailed:
            SendFailed(errno);
    }
    // While all of it is still queued, none of it went out: it may be taken back whole.
    while (target.stream.Queued() >= total) {
        if (!WritableBefore(target.socket.fd, startBy)) {
            target.stream.TakeBack(total);
            return Sent::kNothing;
        }
        if (!target.stream.Flush()) SendFailed(errno);
    }
    // Begun: whatever is left at the end goes out before the next unit.
    return flushBefore(target, std::max(startBy, finishBy)) ? Sent::kWhole : Sent::kPart;
}

TransportClientTcp::Sent TransportClientTcp::sendWithin(char const* data, uint32_t length,
                                                        Deadline startBy, Deadline finishBy) {
    if (!connected) throw TransportNotConnected();
    // The stream unit begins with the header that getTxBuffer wrote in front of data.
    auto const* unit = reinterpret_cast<uint8_t const*>(data) - kStreamHeaderSize;
    size_t const total = size_t{length} + kStreamHeaderSize;
    std::unique_lock<std::timed_mutex> lock(sendMutex, std::defer_lock);
    if (!lock.try_lock_until(startBy)) return Sent::kNothing;
    std::shared_ptr<Connection> target = currentConnection();
    if (target == nullptr) throw TransportNotConnected();
    try {
        return sendUnit(*target, unit, total, startBy, finishBy);
    } catch (...) {
        lock.unlock();  // the loss report may send (and lock) again
        connectionLost(std::move(target));
        throw;
    }
}

void TransportClientTcp::onMessage(std::function<void(char const*, uint32_t)> callback) {
    messageCallback.set(std::move(callback));
}

void TransportClientTcp::onConnectionLost(std::function<void()> callback) {
    lostCallback.set(std::move(callback));
}

uint8_t* TransportClientTcp::getTxBuffer(uint32_t const& size) {
    if (size > kMaxFrameSize) return nullptr;
    uint64_t const needed = uint64_t{size} + kStreamHeaderSize;
    // A large unit's memory goes back once a unit of the usual size follows.
    txBuffer = tcpUtilities.FitTxBuffer(txBuffer, needed, kInitialCapacity, txCapacity);
    if (txCapacity < needed) return nullptr;
    tcpUtilities.PrependHeader(txBuffer, size);
    return txBuffer + kStreamHeaderSize;
}

uint32_t TransportClientTcp::getHostAddress(std::string& hostText, uint32_t& portNumber) {
    hostText = host;
    portNumber = port;
    return port;
}

int32_t TransportClientTcp::processReceive(timeval wait) {
    long long const us = static_cast<long long>(wait.tv_sec) * 1000000 + wait.tv_usec;
    return processReceive(static_cast<long>(us < 0 ? 0 : us));
}

int32_t TransportClientTcp::processReceive(long waitUs) {
    if (useInternalRecvThread) {
        throw ZDetailedException(ZError(
            ZError::fillError(ERROR_PROTOCOL_CLIENT, METHOD_FAILED,
                              "client api transport initialized to use internal recv thread")));
    }
    if (!running) {
        std::cout << "client api transport is not running" << std::endl;
        return kNotRunning;
    }
    return receiveStep(waitUs < 0 ? 0 : waitUs);
}

bool TransportClientTcp::receiveAvailable(std::shared_ptr<Connection>& source, int32_t& result) {
    ZoStreamConnection& stream = source->stream;
    size_t const heldBefore = stream.Reassembler().Buffered();
    int delivered = 0;
    bool skipped = false;
    auto const deliver = messageCallback.get();
    ZoStreamConnection::eReceive const outcome = stream.Receive(
        kReadBudget,
        [&](uint8_t const* frame, uint32_t length) {
            ++delivered;
            if (*deliver) (*deliver)(reinterpret_cast<char const*>(frame), length);
            return !source->dropped.load();
        },
        [&] {
            skipped = true;
            std::cout << "Incorrect token, flushing buffer" << std::endl;
        });
    switch (outcome) {
        case ZoStreamConnection::eReceive::kOpen:
        case ZoStreamConnection::eReceive::kStopped:
            break;
        case ZoStreamConnection::eReceive::kClosed:
            if (running) {  // not our own disconnect() waking the receive step
                std::printf("Connection closed by the server\n");
                std::fflush(stdout);
            }
            result = failed(std::move(source), ECONNRESET);
            return true;
        case ZoStreamConnection::eReceive::kFailed: {
            int const error = errno;
            std::printf("Error Receiving: recv() failed with error code : %d\n", error);
            std::fflush(stdout);
            result = failed(std::move(source), error);
            return true;
        }
        case ZoStreamConnection::eReceive::kTooLong:
            // The stream cannot be trusted past such a header: give up the connection.
            std::printf("Stream header announces a frame of %llu bytes, above %u: disconnecting\n",
                        static_cast<unsigned long long>(stream.Reassembler().RefusedLength()),
                        kMaxFrameSize);
            std::fflush(stdout);
            result = failed(std::move(source), EMSGSIZE);
            return true;
        case ZoStreamConnection::eReceive::kNoMemory:
            // Reading on would take the frame's bytes for headers: give up the connection.
            std::printf("No memory to receive an announced frame: disconnecting\n");
            std::fflush(stdout);
            result = failed(std::move(source), ENOMEM);
            return true;
    }
    if (delivered > 0) {
        result = 0;
        return true;
    }
    // Without frames, held bytes change only by what was read or skipped.
    result = 1;
    return skipped || stream.Reassembler().Buffered() != heldBefore;
}

int32_t TransportClientTcp::receiveStep(long waitUs) {
    std::shared_ptr<Connection> source = currentConnection();
    int32_t result = 0;
    short revents = 0;
    if (source == nullptr) {
        // Without a connection only the wake-up is watched: the step just waits.
        ZoWaitFor(-1, 0, waitUs, revents, &wake);
        return 0;
    }
    // Held bytes (frames a failed callback left, the start of a unit) are taken up at once.
    // Otherwise the step waits first: an answer is rarely there before the wait, and a read
    // that finds nothing costs about what the wait costs.
    if (source->stream.Reassembler().Buffered() > 0 && receiveAvailable(source, result)) {
        return result;
    }
    switch (ZoWaitFor(source->socket.fd, POLLIN, waitUs, revents, &wake)) {
        case eZoWait::kReady:
            break;
        case eZoWait::kTimedOut:
        case eZoWait::kWoken:
            return 0;
        case eZoWait::kFailed: {
            if (errno == EINTR) return 0;
            int const error = errno;
            std::printf("Error poll() failed with error code : %d\n", error);
            std::fflush(stdout);
            return failed(std::move(source), error);
        }
    }
    return receiveAvailable(source, result) ? result : 0;
}

void TransportClientTcp::receiveThread(std::atomic<bool>& run) {
    do {
        try {
            receiveStep(kThreadWaitUs);
        } catch (...) {
            // Nothing may escape a thread; the frame is lost, the stream stays in step.
            ReportCurrentException("Received frame callback failed");
        }
    } while (run && useInternalRecvThread);
}

}  // namespace Api
}  // namespace Tamrix

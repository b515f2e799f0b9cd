#include "api/client/TransportClientTcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>

#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace Tamrix {
namespace Api {

namespace {

constexpr uint32_t kStreamHeaderSize = 12;
constexpr uint32_t kInitialCapacity = kStreamHeaderSize + 65495;

// True for a stream header with a valid token whose length exceeds the frame size limit.
bool AnnouncesOverlongFrame(TamrixTcpUtilities const& utilities, uint8_t const* header) {
    if (std::memcmp(header, utilities.token.data(), TamrixTcpUtilities::kTokenSize) != 0) {
        return false;
    }
    uint32_t const length = (uint32_t{header[8]} << 24) | (uint32_t{header[9]} << 16) |
                            (uint32_t{header[10]} << 8) | uint32_t{header[11]};
    return length > TamrixTcpUtilities::kMaxFrameLength;
}

long long MicrosecondsUntil(ITransportClient::Deadline deadline) {
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
        .count();
}

// Waits until fd is writable or the deadline passes; false on the deadline.
bool WaitWritable(int fd, ITransportClient::Deadline deadline) {
    long long const left = MicrosecondsUntil(deadline);
    if (left <= 0) return false;
    pollfd entry{fd, POLLOUT, 0};
    timespec const wait = WaitOf(left);
    return ::ppoll(&entry, 1, &wait, nullptr) != 0;  // errors: let the next send report them
}

}  // namespace

TransportClientTcp::TransportClientTcp(bool useInternalRecvThread)
    : useInternalRecvThread(useInternalRecvThread) {
    txBuffer =
        tcpUtilities.ResizeBuffer(static_cast<uint8_t*>(nullptr), 0, kInitialCapacity, txCapacity);
    rxBuffer =
        tcpUtilities.ResizeBuffer(static_cast<uint8_t*>(nullptr), 0, kInitialCapacity, rxCapacity);
    if (txBuffer == nullptr || rxBuffer == nullptr) {
        std::free(txBuffer);
        std::free(rxBuffer);
        throw std::bad_alloc();
    }
}

TransportClientTcp::~TransportClientTcp() {
    disconnect();
    std::free(txBuffer);
    std::free(rxBuffer);
}

std::shared_ptr<TransportClientTcp::Socket> TransportClientTcp::currentSocket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    return socket;
}

bool TransportClientTcp::connect(std::string hostText, uint32_t portNumber) {
    disconnect();

    sockaddr_in address{};
    if (!ResolveIpv4(hostText, portNumber, address)) return false;
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::printf("socket() failed with error code : %d", errno);
        std::fflush(stdout);
        return false;
    }
    int const one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Connect without blocking and wait at most connectTimeoutMs for the outcome.
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            auto const deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
            error = ETIMEDOUT;
            if (WaitWritable(fd, deadline)) {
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
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    {
        std::lock_guard<std::timed_mutex> lock(sendMutex);
        unsentTail.clear();  // the rest of a frame of the old connection
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        socket = std::make_shared<Socket>(fd);
    }
    // A frame cut short by the previous connection must not be completed from the new stream.
    resetReceiveState();
    running = true;
    host = hostText;
    port = portNumber;
    connected = true;
    if (useInternalRecvThread) {
        recvThread = std::thread(&TransportClientTcp::receiveThread, this, std::ref(running));
    }
    return true;
}

void TransportClientTcp::disconnect() {
    running = false;
    std::shared_ptr<Socket> old;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        old.swap(socket);
    }
    // Wakes whoever waits on the descriptor; it is closed when the last of them lets go.
    if (old) ::shutdown(old->fd, SHUT_RDWR);
    interruptReceive();
    if (recvThread.joinable()) {
        if (recvThread.get_id() == std::this_thread::get_id()) {
            recvThread.detach();  // called from the received-frame callback: it ends on its own
        } else {
            recvThread.join();
        }
    }
    connected = false;
}

bool TransportClientTcp::handOverReceiving() {
    if (connected) return false;
    useInternalRecvThread = false;
    return true;
}

void TransportClientTcp::interruptReceive() {
    wake.signal();
}

void TransportClientTcp::resetReceiveState() {
    headerReceived = false;
    frameLength = 0;
    rxStart = 0;
    rxEnd = 0;
}

void TransportClientTcp::connectionLost(std::shared_ptr<Socket> lost) {
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (lost == nullptr || socket != lost) return;  // disconnected or reconnected meanwhile
        socket.reset();
    }
    connected = false;
    // Only the first failure after a connect reports; a disconnect() in progress does not.
    bool const wasRunning = running.exchange(false);
    lost.reset();  // the descriptor closes now unless another thread still waits on it
    if (wasRunning && lostCallback) lostCallback();
}

int32_t TransportClientTcp::peerClosed(std::shared_ptr<Socket> lost) {
    if (running) {  // not our own disconnect() waking the receive step
        std::printf("Connection closed by the server\n");
        std::fflush(stdout);
    }
    connectionLost(std::move(lost));
    return -ECONNRESET;
}

void TransportClientTcp::send(char const* data, uint32_t length) {
    auto const deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(sendTimeoutMs);
    if (!sendBefore(data, length, deadline)) {
        throw std::runtime_error("send() timed out after " + std::to_string(sendTimeoutMs) + " ms");
    }
}

bool TransportClientTcp::writeBefore(int fd, uint8_t const* bytes, size_t count, Deadline deadline,
                                     size_t& written) {
    while (written < count) {
        ssize_t const sent =
            ::send(fd, bytes + written, count - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            written += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(fd, deadline)) return false;
            continue;
        }
        int const error = sent < 0 ? errno : EPIPE;
        std::printf("Error Sending: %s", std::strerror(error));
        std::fflush(stdout);
        throw std::runtime_error("sendto() failed with error code : " + std::to_string(error));
    }
    return true;
}

bool TransportClientTcp::sendBefore(char const* data, uint32_t length, Deadline deadline) {
    if (!connected) throw std::runtime_error("not connected !!!");
    // The stream unit begins with the header that getTxBuffer wrote in front of data.
    auto const* unit = reinterpret_cast<uint8_t const*>(data) - kStreamHeaderSize;
    size_t const total = size_t{length} + kStreamHeaderSize;
    std::unique_lock<std::timed_mutex> lock(sendMutex, std::defer_lock);
    if (!lock.try_lock_until(deadline)) return false;
    std::shared_ptr<Socket> sock = currentSocket();
    if (sock == nullptr) throw std::runtime_error("not connected !!!");
    try {
        size_t written = 0;
        if (!unsentTail.empty()) {
            bool const done =
                writeBefore(sock->fd, unsentTail.data(), unsentTail.size(), deadline, written);
            unsentTail.erase(unsentTail.begin(), unsentTail.begin() + written);
            if (!done) return false;
            written = 0;
        }
        if (writeBefore(sock->fd, unit, total, deadline, written)) return true;
        // Cut short: the rest goes out before the next unit, so the stream stays in step.
        if (written > 0) unsentTail.assign(unit + written, unit + total);
        return false;
    } catch (...) {
        lock.unlock();  // the loss report may send (and lock) again
        connectionLost(std::move(sock));
        throw;
    }
}

void TransportClientTcp::onMessage(std::function<void(char const*, uint32_t)> callback) {
    messageCallback = std::move(callback);
}

void TransportClientTcp::onConnectionLost(std::function<void()> callback) {
    lostCallback = std::move(callback);
}

uint8_t* TransportClientTcp::getTxBuffer(uint32_t const& size) {
    if (size > kMaxFrameSize) return nullptr;
    uint64_t const needed = uint64_t{size} + kStreamHeaderSize;
    if (txCapacity < needed) {
        txBuffer = tcpUtilities.ResizeBuffer(txBuffer, kStreamHeaderSize, needed, txCapacity);
        if (txCapacity < needed) return nullptr;
    }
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
    return callReceiveFrom(waitUs < 0 ? 0 : waitUs);
}

bool TransportClientTcp::deliverHeldFrames(int32_t& delivered) {
    for (;;) {
        uint32_t const held = rxEnd - rxStart;
        if (!headerReceived) {
            if (held < kStreamHeaderSize) return true;
            uint8_t const* header = rxBuffer + rxStart;
            uint32_t const length = tcpUtilities.ParseBufferHeader(header);
            if (length == 0) {
                if (AnnouncesOverlongFrame(tcpUtilities, header)) {
                    // The stream cannot be trusted past such a header: give up the connection.
                    std::printf("Stream header announces a frame above %u bytes: disconnecting\n",
                                kMaxFrameSize);
                    std::fflush(stdout);
                    return false;
                }
                std::cout << "Incorrect token, flushing buffer" << std::endl;
                rxStart += kStreamHeaderSize;
                continue;
            }
            uint64_t const needed = uint64_t{length} + kStreamHeaderSize;
            if (needed > rxCapacity - rxStart) {
                std::memmove(rxBuffer, rxBuffer + rxStart, held);
                rxStart = 0;
                rxEnd = held;
            }
            if (needed > rxCapacity) {
                rxBuffer = tcpUtilities.ResizeBuffer(rxBuffer, held, needed, rxCapacity);
                if (needed > rxCapacity) {  // cannot grow: the header is not accepted
                    rxStart += kStreamHeaderSize;
                    continue;
                }
            }
            frameLength = length;
            headerReceived = true;
        }
        if (held - kStreamHeaderSize < frameLength) return true;
        uint32_t const length = frameLength;
        char const* frame = reinterpret_cast<char const*>(rxBuffer + rxStart + kStreamHeaderSize);
        // The state moves past the frame first: the callback may receive again on this thread.
        rxStart += kStreamHeaderSize + length;
        headerReceived = false;
        ++delivered;
        messageCallback(frame, length);
    }
}

int32_t TransportClientTcp::callReceiveFrom(long waitUs) {
    std::shared_ptr<Socket> sock = currentSocket();
    int32_t delivered = 0;
    // Frames read together with an earlier one go out first, without waiting.
    if (sock != nullptr) {
        if (!deliverHeldFrames(delivered)) {
            connectionLost(std::move(sock));
            return -EMSGSIZE;
        }
        if (delivered > 0) return 0;
    }

    // Without a connection only the wake-up descriptor is watched: the step just waits.
    pollfd entries[2] = {{wake.fd(), POLLIN, 0}, {sock ? sock->fd : -1, POLLIN, 0}};
    timespec const wait = WaitOf(waitUs);
    int const ready = ::ppoll(entries, 2, &wait, nullptr);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        int const error = errno;
        std::perror("error poll");
        std::printf("Error poll() failed with error code : %d\n", error);
        connectionLost(std::move(sock));
        return -error;
    }
    if (entries[0].revents != 0) wake.clear();
    if (ready == 0 || entries[1].revents == 0) return 0;

    if (rxStart > 0) {  // keep the held part of a unit at the front
        std::memmove(rxBuffer, rxBuffer + rxStart, rxEnd - rxStart);
        rxEnd -= rxStart;
        rxStart = 0;
    }
    ssize_t const count = ::recv(sock->fd, rxBuffer + rxEnd, rxCapacity - rxEnd, MSG_DONTWAIT);
    if (count < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        int const error = errno;
        std::printf("Error Receiving: recv() failed with error code : %d\n", error);
        connectionLost(std::move(sock));
        return -error;
    }
    if (count == 0) return peerClosed(std::move(sock));
    rxEnd += static_cast<uint32_t>(count);
    if (!deliverHeldFrames(delivered)) {
        connectionLost(std::move(sock));
        return -EMSGSIZE;
    }
    return delivered > 0 ? 0 : 1;
}

void TransportClientTcp::receiveThread(std::atomic<bool>& run) {
    do {
        try {
            callReceiveFrom(kThreadWaitUs);
        } catch (std::exception const& e) {
            // Nothing may escape a thread; the frame is lost, the stream stays in step.
            std::printf("Received frame callback failed: %s\n", e.what());
            std::fflush(stdout);
        }
    } while (run);
}

}  // namespace Api
}  // namespace Tamrix

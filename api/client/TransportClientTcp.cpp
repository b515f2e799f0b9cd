#include "api/client/TransportClientTcp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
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

// Resolves an IPv4 address of host; false when the name service knows none.
bool ResolveIpv4(std::string const& host, uint32_t port, sockaddr_in& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);
    return true;
}

// True for a stream header with a valid token whose length exceeds the frame size limit.
bool AnnouncesOverlongFrame(TamrixTcpUtilities const& utilities, uint8_t const* header) {
    if (std::memcmp(header, utilities.token.data(), TamrixTcpUtilities::kTokenSize) != 0) {
        return false;
    }
    uint32_t const length = (uint32_t{header[8]} << 24) | (uint32_t{header[9]} << 16) |
                            (uint32_t{header[10]} << 8) | uint32_t{header[11]};
    return length > TamrixTcpUtilities::kMaxFrameLength;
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

bool TransportClientTcp::connect(std::string hostText, uint32_t portNumber) {
    disconnect();

    sockaddr_in address{};
    if (!ResolveIpv4(hostText, portNumber, address)) {
        std::printf("Could not resolve host: %s\n", hostText.c_str());
        std::fflush(stdout);
        return false;
    }
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("socket() failed with error code : %d", errno);
        std::fflush(stdout);
        return false;
    }
    int const one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(fd);
        std::printf("There was a problem connecting to the server. Aborting\n");
        std::fflush(stdout);
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(sendMutex);
        socketFd = fd;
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
    {
        // Wakes a receive thread blocked in poll() at once.
        std::lock_guard<std::mutex> lock(sendMutex);
        if (socketFd >= 0) ::shutdown(socketFd, SHUT_RDWR);
    }
    if (recvThread.joinable()) recvThread.join();
    closeSocket();
    connected = false;
}

void TransportClientTcp::closeSocket() {
    std::lock_guard<std::mutex> lock(sendMutex);
    if (socketFd >= 0) {
        ::close(socketFd);
        socketFd = -1;
    }
}

void TransportClientTcp::resetReceiveState() {
    headerReceived = false;
    received = 0;
    remaining = 0;
}

void TransportClientTcp::connectionLost() {
    connected = false;
    // Only the first failure after a connect reports; a disconnect() in progress does not.
    bool const wasRunning = running.exchange(false);
    closeSocket();
    resetReceiveState();
    if (wasRunning && lostCallback) lostCallback();
}

int32_t TransportClientTcp::peerClosed() {
    if (running) {  // not our own disconnect() waking the receive thread
        std::printf("Connection closed by the server\n");
        std::fflush(stdout);
    }
    connectionLost();
    return -ECONNRESET;
}

void TransportClientTcp::send(char const* data, uint32_t length) {
    if (!connected) throw std::runtime_error("not connected !!!");
    // The stream unit begins with the header that getTxBuffer wrote in front of data.
    char const* unit = data - kStreamHeaderSize;
    size_t const total = size_t{length} + kStreamHeaderSize;
    std::lock_guard<std::mutex> lock(sendMutex);
    if (socketFd < 0) throw std::runtime_error("not connected !!!");
    size_t sent = 0;
    while (sent < total) {
        ssize_t const count = ::send(socketFd, unit + sent, total - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            int const error = count < 0 ? errno : EPIPE;
            std::printf("Error Sending: %s", std::strerror(error));
            std::fflush(stdout);
            throw std::runtime_error("sendto() failed with error code : " + std::to_string(error));
        }
        sent += static_cast<size_t>(count);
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
    if (useInternalRecvThread) {
        throw ZDetailedException(ZError(
            ZError::fillError(ERROR_PROTOCOL_CLIENT, METHOD_FAILED,
                              "client api transport initialized to use internal recv thread")));
    }
    if (!running) {
        std::cout << "client api transport is not running" << std::endl;
        return kNotRunning;
    }
    receiveTimeout = wait;
    return callReceiveFrom();
}

int32_t TransportClientTcp::processReceive(long waitUs) {
    timeval wait{};
    wait.tv_sec = waitUs / 1000000;
    wait.tv_usec = waitUs % 1000000;
    return processReceive(wait);
}

int32_t TransportClientTcp::callReceiveFrom() {
    // A negative descriptor is ignored by poll(), which then just waits: a transport that is not
    // connected waits the given time and reports nothing.
    pollfd entry{socketFd, POLLIN, 0};
    timespec const wait{receiveTimeout.tv_sec, receiveTimeout.tv_usec * 1000L};
    int const ready = ::ppoll(&entry, 1, &wait, nullptr);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        int const error = errno;
        std::perror("error poll");
        std::printf("Error poll() failed with error code : %d\n", error);
        connectionLost();
        return -error;
    }
    if (ready == 0 || entry.revents == 0) return 0;

    int32_t result = ready;
    if (!headerReceived) {
        ssize_t const count =
            ::recv(socketFd, rxBuffer + received, kStreamHeaderSize - received, 0);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) return 0;
            int const error = errno;
            std::printf("Error Receiving: recvfrom() failed with error code : %d\n", error);
            connectionLost();
            return -error;
        }
        if (count == 0) return peerClosed();
        received += static_cast<uint32_t>(count);
        if (received < kStreamHeaderSize) return result;

        uint32_t const length = tcpUtilities.ParseBufferHeader(rxBuffer);
        remaining = length;
        if (length == 0) {
            if (AnnouncesOverlongFrame(tcpUtilities, rxBuffer)) {
                // The stream cannot be trusted past such a header: give up the connection.
                std::printf("Stream header announces a frame above %u bytes: disconnecting\n",
                            kMaxFrameSize);
                std::fflush(stdout);
                connectionLost();
                return -EMSGSIZE;
            }
            std::cout << "Incorrect token, flushing buffer" << std::endl;
            resetReceiveState();
            return result;
        }
        uint64_t const needed = uint64_t{length} + kStreamHeaderSize;
        if (needed > rxCapacity) {
            rxBuffer = tcpUtilities.ResizeBuffer(rxBuffer, kStreamHeaderSize, needed, rxCapacity);
            if (needed > rxCapacity) {
                resetReceiveState();
                return result;
            }
        }
        headerReceived = true;
        received = 0;
    }

    if (headerReceived && remaining > 0) {
        ssize_t const count =
            ::recv(socketFd, rxBuffer + kStreamHeaderSize + received, remaining, MSG_DONTWAIT);
        if (count < 0) {
            // The header just arrived and the frame's bytes are not there yet.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return result;
            int const error = errno;
            std::printf("Error Receiving: recv() failed with error code : %d\n", error);
            connectionLost();
            return -error;
        }
        if (count == 0) return peerClosed();
        received += static_cast<uint32_t>(count);
        remaining -= static_cast<uint32_t>(count);
        if (remaining == 0) {
            uint32_t const length = received;
            resetReceiveState();
            messageCallback(reinterpret_cast<char const*>(rxBuffer + kStreamHeaderSize), length);
            --result;
        }
    }
    return result;
}

void TransportClientTcp::receiveThread(std::atomic<bool>& run) {
    do {
        receiveTimeout = timeval{0, kThreadWaitUs};
        try {
            callReceiveFrom();
        } catch (std::exception const& e) {
            // Nothing may escape a thread; the frame is lost, the stream stays in step.
            std::printf("Received frame callback failed: %s\n", e.what());
            std::fflush(stdout);
        }
        sched_yield();
    } while (run);
}

}  // namespace Api
}  // namespace Tamrix

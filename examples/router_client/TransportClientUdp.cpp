/*
 * Gives a device an IPv4 UDP link to one peer, one frame per datagram. connect() stores the socket
 * under sendMutex and then starts receiveLoop on its own thread. send() takes sendMutex while it
 * uses the socket. disconnect() clears running and joins the thread before it closes the socket.
 */
#include "examples/router_client/TransportClientUdp.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace Tamrix {
namespace Api {

TransportClientUdp::TransportClientUdp() : txBuffer(kMaxDatagram), rxBuffer(kMaxDatagram) {}

TransportClientUdp::~TransportClientUdp() {
    disconnect();
}

bool TransportClientUdp::connect(std::string hostText, uint32_t portNumber) {
    // Tears down any earlier link first, so the old thread is joined before recvThread is assigned
    // again.
    disconnect();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostText.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        std::printf("Could not resolve host: %s\n", hostText.c_str());
        return false;
    }
    // Copies the first resolved address before freeaddrinfo releases it; the port is added
    // afterwards because no service was resolved.
    sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    // Keeps only the low 16 bits, e.g. 65616 becomes port 80.
    address.sin_port = htons(static_cast<uint16_t>(portNumber));

    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A connected datagram socket needs no address on send, and an ICMP refusal comes back as a
    // recv error.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        socketFd = fd;
    }
    host = hostText;
    port = portNumber;
    // Must be true before the thread starts, or receiveLoop would exit at once.
    running = true;
    recvThread = std::thread(&TransportClientUdp::receiveLoop, this);
    return true;
}

void TransportClientUdp::disconnect() {
    running = false;
    // Joining before close keeps the thread from polling a closed or reused descriptor.
    if (recvThread.joinable()) recvThread.join();
    std::lock_guard<std::mutex> lock(sendMutex);
    if (socketFd >= 0) ::close(socketFd);
    socketFd = -1;
}

void TransportClientUdp::send(char const* data, uint32_t length) {
    std::lock_guard<std::mutex> lock(sendMutex);
    // Also throws after receiveLoop stopped on an error.
    if (socketFd < 0 || !running) throw std::runtime_error("not connected !!!");
    ssize_t count;
    do {
        count = ::send(socketFd, data, length, MSG_NOSIGNAL);
    } while (count < 0 && errno == EINTR);
    if (count != static_cast<ssize_t>(length)) {
        throw std::runtime_error("sendto() failed with error code : " + std::to_string(errno));
    }
}

void TransportClientUdp::onMessage(std::function<void(char const*, uint32_t)> callback) {
    messageCallback = std::move(callback);
}

void TransportClientUdp::onConnectionLost(std::function<void()> callback) {
    lostCallback = std::move(callback);
}

uint8_t* TransportClientUdp::getTxBuffer(uint32_t const& size) {
    // Every size up to kMaxDatagram gets the same buffer; larger sizes get null.
    return size <= kMaxDatagram ? txBuffer.data() : nullptr;
}

uint32_t TransportClientUdp::getHostAddress(std::string& hostText, uint32_t& portNumber) {
    hostText = host;
    portNumber = port;
    return port;
}

void TransportClientUdp::receiveLoop() {
    while (running) {
        pollfd entry{socketFd, POLLIN, 0};
        // The 100 ms timeout bounds how long disconnect() waits for the join.
        int const ready = ::poll(&entry, 1, 100);
        if (ready <= 0) continue;
        ssize_t const count = ::recv(socketFd, rxBuffer.data(), rxBuffer.size(), 0);
        if (count < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            // ECONNREFUSED: the device's port answered "unreachable" to an earlier datagram.
            std::printf("Error Receiving: recv() failed with error code : %d\n", errno);
            // exchange lets only the first stopper see true, so the callback runs once.
            if (running.exchange(false) && lostCallback) lostCallback();
            return;
        }
        // A throwing callback only logs, and the loop goes on; the data pointer is reused by the
        // next recv.
        try {
            if (messageCallback) {
                messageCallback(reinterpret_cast<char const*>(rxBuffer.data()),
                                static_cast<uint32_t>(count));
            }
        } catch (std::exception const& e) {
            std::printf("Received frame callback failed: %s\n", e.what());
        }
    }
}

}  // namespace Api
}  // namespace Tamrix

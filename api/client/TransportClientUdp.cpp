/*
 * Keeps one connected datagram socket in a shared pointer that is set and cleared only under
 * socketMutex, together with `running`. connectBefore() resolves and opens the socket, then
 * publishes it only if no cutShort() has run since it began. send() and processReceive() work on a
 * snapshot of the pointer, so a concurrent disconnect or reconnect never swaps the descriptor
 * under them. A refused datagram, seen by either of them, goes through lose(), which stops the
 * transport and reports only for the socket still current and only once. The internal thread
 * repeats processReceive() until the transport stops or receiving is handed over.
 */
#include "api/client/TransportClientUdp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "api/client/ReportException.h"

namespace Tamrix {
namespace Api {

namespace {

// Longest wait of one internal receive step (100 ms); interruptReceive() ends it sooner.
constexpr long kThreadWaitUs = 100000;

}  // namespace

// Both buffers get the largest datagram size once, so getTxBuffer() hands out a stable pointer and
// receiving never reallocates.
TransportClientUdp::TransportClientUdp(bool useInternalRecvThread)
    : useInternalRecvThread(useInternalRecvThread),
      txBuffer(kMaxDatagram),
      rxBuffer(kMaxDatagram) {}

TransportClientUdp::~TransportClientUdp() {
    // Stops the receive thread before the members it uses are destroyed.
    disconnect();
}

std::shared_ptr<ClientSocket> TransportClientUdp::currentSocket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    return socket;
}

bool TransportClientUdp::connect(std::string hostText, uint32_t portNumber) {
    return connectBefore(std::move(hostText), portNumber, Deadline::max());
}

bool TransportClientUdp::connectBefore(std::string hostText, uint32_t portNumber,
                                       Deadline deadline) {
    disconnect();
    uint64_t const epoch = cuts;  // a cutShort() from now on ends this connect
    // With connectTimeoutMs 5000 and a caller deadline 10 s away, the lookup gets 5 s.
    deadline = std::min(
        deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs));
    sockaddr_in address{};
    // Polled during the lookup, so a cutShort() ends it early.
    if (!ResolveIpv4Before(hostText, portNumber, address, deadline,
                           [this, epoch] { return cuts != epoch; })) {
        return false;
    }

    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting a UDP socket fixes the peer: recv() then only returns that peer's datagrams, and
    // an ICMP port-unreachable comes back later as ECONNREFUSED.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    auto fresh = std::make_shared<ClientSocket>(fd);
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (cuts != epoch) return false;  // `fresh` closes the descriptor
        host = hostText;
        port = portNumber;
        socket = std::move(fresh);
        // Set under the same lock as the socket, so lose() sees both consistently.
        running = true;
    }
    // Started outside the lock, after the socket is published.
    if (useInternalRecvThread) receiver.start([this] { receiveLoop(); });
    return true;
}

void TransportClientUdp::cutShort() {
    std::shared_ptr<ClientSocket> old;
    {
        // Under the lock connect() sets the socket under (see TransportClientTcp::cutShort).
        std::lock_guard<std::mutex> lock(socketMutex);
        ++cuts;
        // The old socket is released after the lock is dropped; a sender or receiver still holding
        // its snapshot keeps it alive until it finishes.
        old.swap(socket);
        running = false;
    }
    interruptReceive();
}

void TransportClientUdp::disconnect() {
    cutShort();
    // Waits for the receive thread, which the interrupt above has woken.
    receiver.stop();
}

bool TransportClientUdp::handOverReceiving() {
    // A running receive thread ends after its step; the socket stays.
    useInternalRecvThread = false;
    interruptReceive();
    receiver.stop();
    return true;
}

void TransportClientUdp::lose(std::shared_ptr<ClientSocket> const& failed) {
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        if (socket != failed) return;  // disconnected or connected anew meanwhile
        if (!running.exchange(false)) return;  // reported already
    }
    // Runs outside socketMutex, so the callback may connect or disconnect.
    auto const report = lostCallback.get();
    if (*report) (*report)();
}

void TransportClientUdp::send(char const* data, uint32_t length) {
    std::shared_ptr<ClientSocket> sock = currentSocket();
    if (sock == nullptr || !running) throw TransportNotConnected();
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(sendMutex);
        ssize_t count;
        do {
            // Never blocks; a signal interruption is retried.
            count = ::send(sock->fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (count < 0 && errno == EINTR);
        if (count == static_cast<ssize_t>(length)) return;
        // A short write is reported as EMSGSIZE.
        error = count < 0 ? errno : EMSGSIZE;
    }
    // The refusal a receive step would have seen: the loss is reported (outside the send lock,
    // as the report may send) whichever side sees it first.
    std::string const what = "sendto() failed with error code : " + std::to_string(error);
    // Any error other than a refusal leaves the transport running.
    if (error != ECONNREFUSED) throw std::runtime_error(what);
    lose(sock);
    throw TransportNotConnected(what);
}

void TransportClientUdp::onMessage(std::function<void(char const*, uint32_t)> callback) {
    messageCallback.set(std::move(callback));
}

void TransportClientUdp::onConnectionLost(std::function<void()> callback) {
    lostCallback.set(std::move(callback));
}

uint8_t* TransportClientUdp::getTxBuffer(uint32_t const& size) {
    return size <= kMaxDatagram ? txBuffer.data() : nullptr;
}

uint32_t TransportClientUdp::getHostAddress(std::string& hostText, uint32_t& portNumber) {
    hostText = host;
    portNumber = port;
    return port;
}

int32_t TransportClientUdp::processReceive(long waitUs) {
    std::shared_ptr<ClientSocket> sock = currentSocket();
    if (sock == nullptr || !running) return kNotRunning;
    short revents = 0;
    // A timeout or a wake both end the step with 0.
    if (ZoWaitFor(sock->fd, POLLIN, waitUs < 0 ? 0 : waitUs, revents, &wake) != eZoWait::kReady) {
        return 0;
    }
    // Bounded, and over once the transport stops or connects anew (from the callback): a flood
    // cannot hold the receiving thread.
    auto const deliver = messageCallback.get();
    for (size_t i = 0; i < kDatagramsPerStep && running && currentSocket() == sock; ++i) {
        ssize_t const count = ::recv(sock->fd, rxBuffer.data(), rxBuffer.size(), MSG_DONTWAIT);
        if (count < 0) {
            // The socket is drained, so the step ends early.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            // ECONNREFUSED: the device's port answered "unreachable" to an earlier datagram.
            int const error = errno;
            std::printf("Error Receiving: recv() failed with error code : %d\n", error);
            lose(sock);
            return -error;
        }
        // With no callback set, datagrams are read and dropped.
        if (*deliver) {
            (*deliver)(reinterpret_cast<char const*>(rxBuffer.data()),
                       static_cast<uint32_t>(count));
        }
    }
    return 0;
}

void TransportClientUdp::receiveLoop() {
    while (running && useInternalRecvThread) {
        try {
            processReceive(kThreadWaitUs);
        } catch (...) {
            // A throwing callback is reported and receiving goes on.
            ReportCurrentException("Received frame callback failed");
        }
    }
}

}  // namespace Api
}  // namespace Tamrix

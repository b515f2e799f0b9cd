// Arbitrary bytes as the TCP stream a peer sends, through a real loopback connection into both
// stream reassemblers: the server transport (device side) and the client transport (application
// side). The first byte picks the chunk size the bytes are written in, so headers and frames
// arrive cut at every place. Whatever comes, neither side may crash, deliver a frame longer than
// what was sent, or keep a connection open after the peer has gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "api/client/TransportClientTcp.h"
#include "api/server/source/TransportServerZaos.h"

namespace {

using Clock = std::chrono::steady_clock;

void WriteInChunks(int fd, uint8_t const* data, size_t size, size_t chunk) {
    for (size_t done = 0; done < size;) {
        size_t const n = std::min(chunk, size - done);
        ssize_t const sent = ::send(fd, data + done, n, MSG_NOSIGNAL);
        if (sent <= 0) return;
        done += static_cast<size_t>(sent);
    }
}

int ConnectTo(uint16_t port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    return fd;
}

// The device side: one transport for the whole run.
void FeedServer(uint8_t const* data, size_t size, size_t chunk) {
    static std::unique_ptr<TransportServerZaos> transport = [] {
        TransportServerZaos::tConfiguration config;
        config.socketType = ZoSocket::TCP;
        config.port = 0;
        uint32_t const loopback = 0x7F000001;
        std::memcpy(config.bindAddress, &loopback, 4);
        auto made = std::make_unique<TransportServerZaos>(config);
        made->SetAcceptIntervalMs(0);
        made->RegisterOnConnectionClosedCallback(nullptr);
        return made;
    }();
    transport->OnMessage([size](ClientConnectionHandle const&, unsigned char*, int length) {
        if (length < 0 || static_cast<size_t>(length) > size) std::abort();
    });
    int const fd = ConnectTo(transport->GetBoundPort());
    auto const deadline = Clock::now() + std::chrono::seconds(5);
    while (transport->GetConnectionCount() == 0 && Clock::now() < deadline) transport->Process();
    WriteInChunks(fd, data, size, chunk);
    ::close(fd);
    while (transport->GetConnectionCount() != 0) {
        if (Clock::now() > deadline) std::abort();  // the peer has gone: so must the connection
        transport->Process();
    }
}

// The application side: a fresh transport per input, fed by a listener's accepted socket.
void FeedClient(uint8_t const* data, size_t size, size_t chunk) {
    static int listener = [] {
        int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        return fd;
    }();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    Tamrix::Api::TransportClientTcp transport(false);
    transport.onMessage([size](char const*, uint32_t frameLength) {
        if (frameLength > size) std::abort();
    });
    if (!transport.connect("127.0.0.1", ntohs(address.sin_port))) std::abort();
    int const peer = ::accept(listener, nullptr, nullptr);
    WriteInChunks(peer, data, size, chunk);
    ::close(peer);
    auto const deadline = Clock::now() + std::chrono::seconds(5);
    while (transport.processReceive(1000L) >= 0) {
        if (Clock::now() > deadline) std::abort();  // a closed server must be noticed
    }
    if (transport.isConnected()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    size_t const chunk = 1 + data[0] % 16 * 4;
    ++data;
    --size;
    FeedServer(data, size, chunk);
    FeedClient(data, size, chunk);
    return 0;
}

// The physical floor of a request/response exchange: a raw TCP ping-pong on loopback between two
// blocking sockets with TCP_NODELAY, `ask` bytes one way and `reply` bytes back per round trip.
// The benchmarks of the remote interface measure their round trips beside it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace loopback {

inline int Connect(uint16_t port) {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int const one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

// Reads or writes exactly n bytes; false when the peer is gone.
inline bool Exactly(int fd, char* data, size_t n, bool reading) {
    size_t done = 0;
    while (done < n) {
        ssize_t const count = reading ? ::recv(fd, data + done, n - done, 0)
                                      : ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (count <= 0) return false;
        done += static_cast<size_t>(count);
    }
    return true;
}

// Runs the benchmark loop as ping-pong round trips; returns each round trip in nanoseconds.
inline std::vector<double> PingPong(benchmark::State& state, size_t ask, size_t reply) {
    using Clock = std::chrono::steady_clock;
    ask = ask > 0 ? ask : 1;
    reply = reply > 0 ? reply : 1;
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(listener, 1);
    std::thread server([&] {
        int const peer = ::accept(listener, nullptr, nullptr);
        int const one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> in(ask), out(reply, 'r');
        while (Exactly(peer, in.data(), ask, true) && Exactly(peer, out.data(), reply, false)) {
        }
        ::close(peer);
    });
    int const fd = Connect(ntohs(address.sin_port));
    std::vector<char> out(ask, 'q'), in(reply);
    std::vector<double> samples;
    for (auto _ : state) {
        auto const start = Clock::now();
        Exactly(fd, out.data(), ask, false);
        Exactly(fd, in.data(), reply, true);
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    server.join();
    ::close(listener);
    return samples;
}

}  // namespace loopback

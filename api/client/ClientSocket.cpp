#include "api/client/ClientSocket.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <new>

namespace Tamrix {
namespace Api {

ClientSocket::~ClientSocket() {
    ::close(fd);
}

WakeEvent::WakeEvent() : eventFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (eventFd < 0) throw std::bad_alloc();
}

WakeEvent::~WakeEvent() {
    ::close(eventFd);
}

void WakeEvent::signal() {
    uint64_t const one = 1;
    (void)::write(eventFd, &one, sizeof one);
}

void WakeEvent::clear() {
    uint64_t count;
    (void)::read(eventFd, &count, sizeof count);
}

timespec WaitOf(long long microseconds) {
    if (microseconds < 0) microseconds = 0;
    return timespec{static_cast<time_t>(microseconds / 1000000),
                    static_cast<long>(microseconds % 1000000) * 1000L};
}

bool ResolveIpv4(std::string const& host, uint32_t port, sockaddr_in& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        std::printf("Could not resolve host: %s\n", host.c_str());
        std::fflush(stdout);
        return false;
    }
    address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    freeaddrinfo(found);
    return true;
}

}  // namespace Api
}  // namespace Tamrix

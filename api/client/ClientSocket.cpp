#include "api/client/ClientSocket.h"

#include <netdb.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace Tamrix {
namespace Api {

ClientSocket::~ClientSocket() {
    ::close(fd);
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

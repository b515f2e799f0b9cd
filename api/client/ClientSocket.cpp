#include "api/client/ClientSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace Tamrix {
namespace Api {

namespace {

using Clock = std::chrono::steady_clock;

// One name lookup, shared by its thread and the caller, who may stop waiting before it ends.
struct Lookup {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool found = false;
    in_addr address{};
};

void LookUp(std::shared_ptr<Lookup> const& lookup, std::string const& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    bool const known = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (known) lookup->address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found != nullptr) freeaddrinfo(found);
    lookup->found = known;
    lookup->done = true;
    lookup->ended.notify_all();
}

// Looks host up on a thread of its own and waits for it until the deadline or the cut.
bool LookUpBefore(std::string const& host, in_addr& address, Clock::time_point deadline,
                  std::function<bool()> const& cut) {
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread(LookUp, lookup, host).detach();
    } catch (std::exception const&) {
        return false;  // no thread to be had
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done && !cut()) {
        auto const now = Clock::now();
        if (now >= deadline) break;
        lookup->ended.wait_until(lock, std::min(deadline, now + kCutCheckInterval));
    }
    address = lookup->address;
    return lookup->found;
}

}  // namespace

ClientSocket::~ClientSocket() {
    ::close(fd);
}

bool ResolveIpv4Before(std::string const& host, uint32_t port, sockaddr_in& address,
                       Clock::time_point deadline, std::function<bool()> const& cut) {
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return true;
    if (LookUpBefore(host, address.sin_addr, deadline, cut)) return true;
    std::printf("Could not resolve host: %s\n", host.c_str());
    std::fflush(stdout);
    return false;
}

}  // namespace Api
}  // namespace Tamrix

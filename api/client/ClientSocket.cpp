#include "api/client/ClientSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Tamrix {
namespace Api {

namespace {

using Clock = std::chrono::steady_clock;

// Name lookups in flight at once, process-wide: a lookup given up on runs on until the
// resolver gives up, so a stalled name service must not make them pile up.
constexpr size_t kMostLookups = 8;

// One name lookup, shared by its thread and every caller waiting for the same name, who may stop
// waiting before it ends.
struct Lookup {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool found = false;
    in_addr address{};
};

// The lookups in flight by name. Never destroyed: a lookup thread may end after main() returned.
struct InFlight {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Lookup>> byName;
    // A forked child's lookups of its parent, whose threads it does not have: kept as they are
    // (their state may be mid-change), never waited on.
    std::vector<std::shared_ptr<Lookup>> inherited;
};

InFlight& Lookups();

// A fork waits until no thread holds the table, so that the child's copy is whole and unlocked.
void BeforeFork() {
    Lookups().mutex.lock();
}

void AfterForkInParent() {
    Lookups().mutex.unlock();
}

// The child starts with no lookup in flight: the parent's threads would end them, not its own.
void AfterForkInChild() {
    InFlight& lookups = Lookups();
    for (auto& entry : lookups.byName) lookups.inherited.push_back(std::move(entry.second));
    lookups.byName.clear();
    lookups.mutex.unlock();
}

InFlight& Lookups() {
    static InFlight* const lookups = [] {
        auto* table = new InFlight;
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return table;
    }();
    return *lookups;
}

void LookUp(std::shared_ptr<Lookup> const& lookup, std::string const& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    bool const known = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
    {
        std::lock_guard<std::mutex> lock(Lookups().mutex);
        Lookups().byName.erase(host);
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (known) lookup->address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found != nullptr) freeaddrinfo(found);
    lookup->found = known;
    lookup->done = true;
    lookup->ended.notify_all();
}

// The lookup of host in flight, or a new one on a thread of its own; none (with a printed
// line) when kMostLookups are in flight already or no thread is to be had.
std::shared_ptr<Lookup> JoinLookup(std::string const& host) {
    std::lock_guard<std::mutex> lock(Lookups().mutex);
    auto& byName = Lookups().byName;
    auto const found = byName.find(host);
    if (found != byName.end()) return found->second;
    if (byName.size() >= kMostLookups) {
        std::printf("Could not look %s up: %zu name lookups are in progress already\n",
                    host.c_str(), byName.size());
        return nullptr;
    }
    auto lookup = std::make_shared<Lookup>();
    try {
        byName.emplace(host, lookup);
        std::thread(LookUp, lookup, host).detach();
    } catch (std::exception const&) {
        byName.erase(host);
        return nullptr;  // no thread to be had
    }
    return lookup;
}

// Looks host up, sharing a lookup in flight, and waits for it until the deadline or the cut.
bool LookUpBefore(std::string const& host, in_addr& address, Clock::time_point deadline,
                  std::function<bool()> const& cut) {
    std::shared_ptr<Lookup> const lookup = JoinLookup(host);
    if (lookup == nullptr) return false;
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
    if (port > UINT16_MAX) {
        // Narrowed to the address's 16 bits, it would reach another port.
        std::printf("Could not connect: port %u does not fit a port number (0 to 65535)\n", port);
        std::fflush(stdout);
        return false;
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return true;
    if (LookUpBefore(host, address.sin_addr, deadline, cut)) return true;
    std::printf("Could not resolve host: %s\n", host.c_str());
    std::fflush(stdout);
    return false;
}

}  // namespace Api
}  // namespace Tamrix

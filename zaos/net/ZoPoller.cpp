#include "zaos/net/ZoPoller.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "zaos/os/ExtMain.h"

namespace {

// Event data: the registration's generation in the high half, the descriptor in the low half.
constexpr uint64_t kWakeToken = ~uint64_t{0};

uint64_t Token(int fd, uint32_t generation) {
    return (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

ZoPoller::ZoPoller() {
    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeToken;
    batch.resize(1);
    if (epollFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wake.Fd(), &event) != 0) {
        if (epollFd >= 0) ::close(epollFd);
        throw std::runtime_error("the poller's descriptors cannot be created");
    }
}

ZoPoller::~ZoPoller() {
    ::close(epollFd);
}

bool ZoPoller::Add(int fd, uint32_t events, Handler handler) {
    if (fd < 0 || slots.count(fd) != 0) return false;
    std::shared_ptr<Slot> slot;
    try {
        if (batch.size() < slots.size() + 2) batch.resize(slots.size() + 2);
        slot = std::make_shared<Slot>(Slot{nextGeneration++, events, std::move(handler)});
    } catch (std::bad_alloc const&) {
        return false;
    }
    if (nextGeneration == 0) nextGeneration = 1;
    epoll_event event{};
    event.events = events;
    event.data.u64 = Token(fd, slot->generation);
    if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    slots.emplace(fd, std::move(slot));
    return true;
}

bool ZoPoller::Modify(int fd, uint32_t events) {
    auto found = slots.find(fd);
    if (found == slots.end()) return false;
    if (found->second->events == events) return true;
    epoll_event event{};
    event.events = events;
    event.data.u64 = Token(fd, found->second->generation);
    if (::epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event) != 0) return false;
    found->second->events = events;
    return true;
}

void ZoPoller::Remove(int fd) {
    auto found = slots.find(fd);
    if (found == slots.end()) return;
    ::epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    slots.erase(found);
}

int ZoPoller::WaitForEvents(Clock::duration timeout) {
    epoll_event* const events = batch.data();
    int const capacity = static_cast<int>(std::min<size_t>(batch.size(), INT32_MAX));
    // A busy loop takes what is ready without waiting.
    int const ready = ::epoll_wait(epollFd, events, capacity, 0);
    if (ready != 0 || timeout <= Clock::duration::zero()) return ready;
    // Otherwise it waits in the one wait, on the epoll descriptor (readable while events are
    // ready): a stop of the program then ends a step's wait as it ends every other, also one
    // taken just before the wait or by another thread.
    auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    timespec const wait{static_cast<time_t>(nanoseconds / 1000000000),
                        static_cast<long>(nanoseconds % 1000000000)};
    pollfd entry{epollFd, POLLIN, 0};
    if (ExtMainPoll(&entry, 1, &wait) <= 0) return 0;  // timed out, a signal or a stop
    return ::epoll_wait(epollFd, events, capacity, 0);
}

int ZoPoller::Wait(Clock::duration timeout) {
    // A day bounds every wait: nothing overflows, and a caller asking for "forever" still wakes.
    timeout = std::clamp<Clock::duration>(timeout, Clock::duration::zero(), std::chrono::hours(24));
    Clock::time_point const looked = Clock::now();
    int const count = WaitForEvents(timeout);
    if (count < 0) return 0;  // a signal: nothing was reported
    int handled = 0;
    for (int i = 0; i < count; ++i) {
        // Read afresh each time: a handler that adds a registration may grow (move) the batch.
        uint64_t const token = batch[static_cast<size_t>(i)].data.u64;
        uint32_t const ready = batch[static_cast<size_t>(i)].events;
        if (token == kWakeToken) {
            wake.Clear();
            continue;
        }
        int const fd = static_cast<int>(static_cast<uint32_t>(token));
        auto found = slots.find(fd);
        if (found == slots.end() || found->second->generation != static_cast<uint32_t>(token >> 32))
            continue;  // removed (and maybe reused) since the kernel reported it
        std::shared_ptr<Slot> const slot = found->second;
        slot->handler(ready);
        ++handled;
    }
    lastLook = looked;
    return handled;
}

void ZoPoller::Wake() {
    wake.Signal();
}

// ZoPoller: waits on many descriptors at once (epoll) and runs the handler of each ready one.
//
// A device loop makes one Wait per pass: it sleeps until a descriptor is ready, Wake() is
// called or the time-out passes, so an idle device uses no CPU and a busy one never waits on a
// descriptor that has nothing to say. Handlers receive the ready events (EPOLLIN, EPOLLOUT,
// EPOLLERR, EPOLLHUP); errors and hang-ups are always reported, whatever was asked for.
//
// One Wait reports every descriptor ready when it looked (its batch holds every registration), so
// LastLook() tells owners how far their peers have been served: time-outs judged against it do
// not count the time the loop spent elsewhere (a slow handler) against a peer that was ready.
//
// Handlers may add, modify and remove registrations (their own included) while they run; an
// event of a registration removed earlier in the same Wait is not delivered, even when its
// descriptor number was reused meanwhile.
//
// Errors: the constructor throws std::runtime_error when the kernel refuses the epoll descriptor
// (std::bad_alloc for the wake descriptor); Add/Modify return false when the kernel refuses the
// descriptor. Thread rules: one thread (the device loop) makes every call except Wake(), which any
// thread may call at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zaos/net/ZoWait.h"

struct epoll_event;

class ZoPoller {
public:
    using Clock = std::chrono::steady_clock;
    using Handler = std::function<void(uint32_t events)>;

    ZoPoller();
    ~ZoPoller();

    ZoPoller(ZoPoller const&) = delete;
    ZoPoller& operator=(ZoPoller const&) = delete;

    // Watches `fd` for `events` (EPOLLIN and/or EPOLLOUT); `fd` must not be watched already.
    // False also when there is no memory for the registration.
    bool Add(int fd, uint32_t events, Handler handler);
    // Changes what a watched descriptor is watched for.
    bool Modify(int fd, uint32_t events);
    // Stops watching `fd` (before it is closed). Nothing happens when it is not watched.
    void Remove(int fd);
    bool Watches(int fd) const { return slots.count(fd) != 0; }
    size_t Size() const { return slots.size(); }

    // Waits at most `timeout` (nothing negative) for ready descriptors and runs their handlers
    // (which do not call Wait themselves).
    // Returns the number of handlers run; 0 after a time-out, a Wake() or a signal. On the
    // thread that runs ExtMain's application a stop signal ends the wait at once, taken before
    // it or during it on any thread (it waits in ExtMainPoll, zaos/os/ExtMain.h).
    int Wait(Clock::duration timeout);
    // When the last Wait that asked the kernel began to (construction before the first): every
    // descriptor ready at that moment has had its handler run by the time that Wait returned.
    Clock::time_point LastLook() const { return lastLook; }
    // Ends the current or next Wait early.
    void Wake();

private:
    struct Slot {
        uint32_t generation;
        uint32_t events;
        Handler handler;
    };

    int WaitForEvents(Clock::duration timeout);

    int epollFd = -1;
    ZoWakeEvent wake;
    // Shared so that a handler that removes its own registration keeps running on a live object.
    std::unordered_map<int, std::shared_ptr<Slot>> slots;
    uint32_t nextGeneration = 1;
    std::vector<epoll_event> batch;  // room for every registration and the wake descriptor
    Clock::time_point lastLook = Clock::now();
};

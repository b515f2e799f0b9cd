#include "zaos/net/ZoWait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <new>

#include "zaos/os/ExtMain.h"
#include "zaos/os/ZoDeadline.h"

ZoWakeEvent::ZoWakeEvent() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd < 0) throw std::bad_alloc();
}

ZoWakeEvent::~ZoWakeEvent() {
    ::close(fd);
}

void ZoWakeEvent::Signal() {
    uint64_t const one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    (void)!::write(fd, &one, sizeof one);
}

void ZoWakeEvent::Clear() {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
}

namespace {

using Clock = std::chrono::steady_clock;

// ppoll until something is reported or the time-out passes. A signal handler that runs ends
// ppoll early (SA_RESTART or not): the wait goes on for the time left to its deadline. A stop
// signal of the step's thread ends it for good (ExtMainPoll: -1, ECANCELED).
int PollUntil(pollfd* entries, nfds_t count, int64_t timeoutUs) {
    Clock::time_point const deadline =
        timeoutUs < 0 ? Clock::time_point::max()
                      : ZoDeadlineAfter(Clock::now(), std::chrono::microseconds(timeoutUs));
    timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                     static_cast<long>(timeoutUs % 1000000) * 1000};
    bool const forever = deadline == Clock::time_point::max();
    for (;;) {
        int const ready = ExtMainPoll(entries, count, forever ? nullptr : &timeout);
        if (ready >= 0 || errno != EINTR) return ready;
        Clock::time_point const now = Clock::now();
        auto const left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            deadline > now ? deadline - now : Clock::duration::zero());
        timeout = {static_cast<time_t>(left.count() / 1000000000),
                   static_cast<long>(left.count() % 1000000000)};
    }
}

}  // namespace

eZoWait ZoWaitFor(int fd, short events, int64_t timeoutUs, short& revents, ZoWakeEvent* wake) {
    pollfd entries[2] = {{fd, events, 0}, {wake != nullptr ? wake->Fd() : -1, POLLIN, 0}};
    if (PollUntil(entries, 2, timeoutUs) < 0) return eZoWait::kFailed;
    if (entries[1].revents != 0) wake->Clear();
    if (entries[0].revents & POLLNVAL) {
        errno = EBADF;
        return eZoWait::kFailed;
    }
    if (entries[0].revents != 0) {
        revents = entries[0].revents;
        return eZoWait::kReady;
    }
    if (entries[1].revents != 0) return eZoWait::kWoken;
    return eZoWait::kTimedOut;
}

int64_t ZoMicrosecondsUntil(std::chrono::steady_clock::time_point deadline, int64_t cap) {
    return ZoMicrosecondsUntil(deadline, cap, std::chrono::steady_clock::now());
}

int64_t ZoMicrosecondsUntil(std::chrono::steady_clock::time_point deadline, int64_t cap,
                            std::chrono::steady_clock::time_point now) {
    if (deadline <= now) return 0;
    if (deadline == std::chrono::steady_clock::time_point::max()) return cap;
    int64_t const left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    return left < cap ? left : cap;
}

// Waiting on one descriptor, with a wake-up any thread can give, and the time left to a deadline.
//
// ZoWakeEvent is an eventfd: Signal() from any thread ends the current or next wait that watches
// it; Clear() takes the signal back. ZoWaitFor waits on one descriptor (and, when given, the wake
// event) with poll(), so descriptors of any number work. The client transports and the socket
// layer's readiness waits wait through ZoWaitFor; ZoPoller waits on its many descriptors with
// epoll, its epoll descriptor in the same one wait, and shares the wake event.
//
// Time-outs are in microseconds; a negative time-out waits for ever. A signal handler that runs
// meanwhile never ends a wait (SA_RESTART or not): it goes on for the time left. The one
// exception: on the thread that runs ExtMain's application, a stop signal ends the wait at once
// (it waits in ExtMainPoll, zaos/os/ExtMain.h), so that the step completes and Exit runs.
// Errors: ZoWakeEvent's constructor throws std::bad_alloc when no eventfd can be had; ZoWaitFor
// returns kFailed (errno set; EBADF for a descriptor that is not open, ECANCELED after a stop).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>

class ZoWakeEvent {
public:
    ZoWakeEvent();
    ~ZoWakeEvent();
    ZoWakeEvent(ZoWakeEvent const&) = delete;
    ZoWakeEvent& operator=(ZoWakeEvent const&) = delete;

    void Signal();
    void Clear();
    int Fd() const { return fd; }

private:
    int fd = -1;
};

enum class eZoWait { kReady, kTimedOut, kWoken, kFailed };

// Waits until `fd` reports any of `events` (poll() events; errors and hang-ups are always
// reported), `wake` is signalled (the signal is cleared) or the time-out passes. `revents` holds
// what `fd` reported when the result is kReady. A negative `fd` only waits for the wake event.
eZoWait ZoWaitFor(int fd, short events, int64_t timeoutUs, short& revents,
                  ZoWakeEvent* wake = nullptr);

// Microseconds from now to `deadline`: 0 when it has passed, at most `cap`.
int64_t ZoMicrosecondsUntil(std::chrono::steady_clock::time_point deadline,
                            int64_t cap = INT64_MAX);
// The same from `now`, a time the caller has just read.
int64_t ZoMicrosecondsUntil(std::chrono::steady_clock::time_point deadline, int64_t cap,
                            std::chrono::steady_clock::time_point now);

// TickSignal: a device program's periodic tick, for tests of waits under signals.
//
// While the object lives, a SIGALRM handler runs every millisecond on the thread that made it
// (a per-thread timer; other threads never take the signal). `flags` are the handler's
// sa_flags: SA_RESTART or 0. Ticks() counts the handler's runs. Destruction stops the timer
// and puts back the previous handler.
#pragma once

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

class TickSignal {
public:
    explicit TickSignal(int flags) {
        ticks.store(0);
        struct sigaction action {};
        action.sa_handler = [](int) { ticks.fetch_add(1, std::memory_order_relaxed); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = flags;
        sigaction(SIGALRM, &action, &previous);
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = gettid();
        armed = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
        itimerspec const everyMs{{0, 1000000}, {0, 1000000}};
        if (armed) timer_settime(timer, 0, &everyMs, nullptr);
    }
    ~TickSignal() {
        if (armed) timer_delete(timer);
        sigaction(SIGALRM, &previous, nullptr);
    }
    TickSignal(TickSignal const&) = delete;
    TickSignal& operator=(TickSignal const&) = delete;

    bool Armed() const { return armed; }
    static int Ticks() { return ticks.load(); }

private:
    static inline std::atomic<int> ticks{0};  // lock-free: safe in a handler
    struct sigaction previous {};
    timer_t timer{};
    bool armed = false;
};

// Built into the test programs of the ThreadSanitizer build only. std::timed_mutex waits on the
// steady clock through pthread_mutex_clocklock, which GCC 12's ThreadSanitizer runtime does not
// intercept: it would see the unlock but not the lock, and report races that are none. This
// definition takes precedence over the C library's and hands the wait, moved to the real-time
// clock, to pthread_mutex_timedlock, which the runtime does intercept.
#include <pthread.h>
#include <time.h>

#include <cstdint>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       timespec const* deadline) {
    if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
    constexpr int64_t kNs = 1000000000;
    timespec now{};
    timespec realNow{};
    clock_gettime(clock, &now);
    clock_gettime(CLOCK_REALTIME, &realNow);
    int64_t const left = (deadline->tv_sec - now.tv_sec) * kNs + (deadline->tv_nsec - now.tv_nsec);
    int64_t const until = realNow.tv_sec * kNs + realNow.tv_nsec + (left > 0 ? left : 0);
    timespec const realDeadline{static_cast<time_t>(until / kNs), static_cast<long>(until % kNs)};
    return pthread_mutex_timedlock(mutex, &realDeadline);
}

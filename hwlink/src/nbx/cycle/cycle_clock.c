/* Release grid of periodic loops (contract in hwlink/functions/cycle_clock.h). */
#include <hwlink/functions/cycle_clock.h>

#include <errno.h>
#include <limits.h>
#include <time.h>

#include "hwlink/src/nbx/hwlink_assert.h"

enum { NS_PER_SECOND = 1000000000 };

int64_t hwlink_monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * NS_PER_SECOND + now.tv_nsec;
}

/* t + n periods, or INT64_MAX when that lies beyond the clock's range (a release never
 * reached). n >= 0, period > 0. */
static int64_t grid_point(int64_t t, uint64_t n, int64_t period) {
    const uint64_t room = (uint64_t)INT64_MAX - (uint64_t)t; /* exact: t <= INT64_MAX */
    if (n > room / (uint64_t)period) return INT64_MAX;
    return (int64_t)((uint64_t)t + n * (uint64_t)period);
}

void hwlink_cycle_clock_start(hwlink_cycle_clock* c, int64_t period_ns) {
    HWLINK_ASSERT(c);
    HWLINK_ASSERT(period_ns > 0);
    c->period_ns = period_ns;
    c->next_ns = grid_point(hwlink_monotonic_ns(), 1, period_ns);
}

int hwlink_cycle_clock_advance(hwlink_cycle_clock* c, int64_t now_ns) {
    HWLINK_ASSERT(c);
    HWLINK_ASSERT(c->period_ns > 0);
    c->next_ns = grid_point(c->next_ns, 1, c->period_ns);
    if (now_ns <= c->next_ns) return 0;
    /* Every grid point up to now is over: the release moves to the first one at or after it. */
    const uint64_t late = (uint64_t)now_ns - (uint64_t)c->next_ns; /* exact: now > next */
    const uint64_t period = (uint64_t)c->period_ns;
    const uint64_t skipped = late / period + (late % period != 0);
    c->next_ns = grid_point(c->next_ns, skipped, c->period_ns);
    return skipped > INT_MAX ? INT_MAX : (int)skipped;
}

int hwlink_cycle_clock_wait(hwlink_cycle_clock* c) {
    HWLINK_ASSERT(c);
    const struct timespec release = {
        .tv_sec = (time_t)(c->next_ns / NS_PER_SECOND),
        .tv_nsec = (long)(c->next_ns % NS_PER_SECOND),
    };
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &release, NULL) == EINTR) {
    }
    return hwlink_cycle_clock_advance(c, hwlink_monotonic_ns());
}

/* Periodic loops on an absolute grid of the monotonic clock, so that a stated rate holds over
 * seconds: each cycle is released at a grid point, however long the work before it took and
 * however late the sleep woke. A cycle whose release has passed starts at once; the releases
 * missed meanwhile are skipped, never caught up in a burst. The grid never drifts.
 *
 *     hwlink_cycle_clock clock;
 *     hwlink_cycle_clock_start(&clock, 1000000);  // 1 kHz
 *     for (;;) { work(); hwlink_cycle_clock_wait(&clock); }
 *
 * A release that would lie beyond the clock's range (a huge period) stays at INT64_MAX: it is
 * never reached, and nothing overflows. A null record or a period of 0 or less stops the program
 * through an assertion naming it, in every build type. No allocation; one record serves one
 * thread.
 */
#ifndef HWLINK_FUNCTIONS_CYCLE_CLOCK_H
#define HWLINK_FUNCTIONS_CYCLE_CLOCK_H

#include <hwlink/types/cycle_clock.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The monotonic clock in nanoseconds. */
int64_t hwlink_monotonic_ns(void);

/* Lays the grid from now: the cycle running now is released now, the next one a period later. */
void hwlink_cycle_clock_start(hwlink_cycle_clock* c, int64_t period_ns);

/* Sleeps until the next release (returns at once when it has passed; resumes after signals),
 * then moves the release on as hwlink_cycle_clock_advance does with the time it woke at.
 * Returns the number of releases skipped (at most INT_MAX). */
int hwlink_cycle_clock_wait(hwlink_cycle_clock* c);

/* Moves the release one period on, and past every grid point already behind `now_ns`: those
 * cycles are skipped. Returns how many were (0 for a loop that keeps up; at most INT_MAX). */
int hwlink_cycle_clock_advance(hwlink_cycle_clock* c, int64_t now_ns);

#ifdef __cplusplus
}
#endif

#endif

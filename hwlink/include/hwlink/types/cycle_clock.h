/* Release grid of a periodic loop: the state of hwlink/functions/cycle_clock.h.
 *
 * Times are nanoseconds of the monotonic clock (CLOCK_MONOTONIC). The caller owns the record;
 * only the cycle-clock functions write it.
 */
#ifndef HWLINK_TYPES_CYCLE_CLOCK_H
#define HWLINK_TYPES_CYCLE_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hwlink_cycle_clock {
    int64_t period_ns; /* distance of the grid points, > 0 */
    int64_t next_ns;   /* the next release: a grid point, INT64_MAX beyond the clock's range */
} hwlink_cycle_clock;

#ifdef __cplusplus
}
#endif

#endif

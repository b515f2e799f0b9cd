// ZoDeadlineAfter: the point `timeout` after `now` on the monotonic clock (std::chrono::
// steady_clock), for waits given as a time-out. A time-out that reaches past the clock's range
// gives time_point::max(), a deadline that never passes, instead of wrapping to the past; a
// negative one gives `now`. Any duration type (signed or unsigned count, any unit). Pure; any
// thread.
#pragma once

#include <chrono>
#include <type_traits>

template <class Rep, class Period>
std::chrono::steady_clock::time_point ZoDeadlineAfter(std::chrono::steady_clock::time_point now,
                                                      std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    using Timeout = std::chrono::duration<Rep, Period>;
    if constexpr (std::is_signed_v<Rep>) {
        if (timeout <= Timeout::zero()) return now;
    }
    // In the time-out's own unit, so that no conversion of a huge time-out overflows.
    Timeout const room = std::chrono::duration_cast<Timeout>(Clock::time_point::max() - now);
    if (timeout >= room) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

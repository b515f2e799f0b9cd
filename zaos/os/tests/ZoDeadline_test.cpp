// Deadlines from time-outs of every kind: within the clock's range they are exact, past it they
// never pass (instead of wrapping to the past), and a negative time-out is due at once.
#include "zaos/os/ZoDeadline.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

using Clock = std::chrono::steady_clock;

TEST(ZoDeadline, ExactWithinTheClockAndNeverPastIt) {
    Clock::time_point const now = Clock::now();
    Clock::time_point const never = Clock::time_point::max();
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::milliseconds(250)),
              now + std::chrono::milliseconds(250));
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::microseconds(0)), now);
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::milliseconds(-5)), now);
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::milliseconds::max()), never);
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::nanoseconds::max()), never);
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::duration<uint64_t, std::micro>(UINT64_MAX)), never);
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::duration<unsigned long, std::milli>(ULONG_MAX)),
              never);
    EXPECT_EQ(ZoDeadlineAfter(now, std::chrono::duration<uint64_t, std::micro>(1)),
              now + std::chrono::microseconds(1));
}

}  // namespace

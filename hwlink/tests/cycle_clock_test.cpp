// The release grid of periodic loops: where each release falls, what a late loop skips, and that
// a loop on it keeps its rate however much of each period its work takes.
#include <hwlink/functions/cycle_clock.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

namespace {

constexpr int64_t kMs = 1000000;

TEST(CycleClock, StartsTheGridAPeriodFromNow) {
    int64_t const before = hwlink_monotonic_ns();
    hwlink_cycle_clock c;
    hwlink_cycle_clock_start(&c, kMs);
    EXPECT_EQ(c.period_ns, kMs);
    EXPECT_GE(c.next_ns, before + kMs);
    EXPECT_LE(c.next_ns, hwlink_monotonic_ns() + kMs);
}

TEST(CycleClock, LateCyclesAreSkippedNeverCaughtUp) {
    // Releases at 10, 11, 12, ... ms; the loop finished a cycle's wait at `now`.
    struct Case {
        int64_t now;
        int64_t next;  // the release after the one just taken
        int skipped;
    };
    Case const cases[] = {
        {9 * kMs, 11 * kMs, 0},             // woke early: the grid holds
        {10 * kMs, 11 * kMs, 0},            // on time
        {10 * kMs + kMs / 2, 11 * kMs, 0},  // late within the period: the next stays
        {11 * kMs, 11 * kMs, 0},            // exactly on the next grid point
        {11 * kMs + 1, 12 * kMs, 1},        // past the next one: it is skipped
        {13 * kMs + kMs / 2, 14 * kMs, 3},  // three periods lost, no burst
        {1000 * kMs + 10 * kMs, 1010 * kMs, 999},
    };
    for (Case const& k : cases) {
        hwlink_cycle_clock c{kMs, 10 * kMs};
        EXPECT_EQ(hwlink_cycle_clock_advance(&c, k.now), k.skipped) << k.now;
        EXPECT_EQ(c.next_ns, k.next) << k.now;
        EXPECT_EQ(c.period_ns, kMs);
    }
}

// Periods and times at the edge of the clock's range: a release beyond it stays at its end
// (never reached) instead of overflowing, and a skip count too large for int is clamped.
TEST(CycleClock, ReleasesBeyondTheClocksRangeStayAtItsEnd) {
    constexpr int64_t kMax = INT64_MAX;
    struct Case {
        char const* what;
        hwlink_cycle_clock c;
        int64_t now;
        int64_t next;
        int skipped;
    };
    Case const cases[] = {
        {"largest period", {kMax, 10 * kMs}, 11 * kMs, kMax, 0},
        {"next point past the end", {kMs, kMax - kMs / 2}, kMax - 1, kMax, 0},
        {"late by half the range", {kMax / 2 + 1, 10 * kMs}, kMax, kMax, 1},
        {"1 ns grid left for ages", {1, 0}, kMax, kMax, INT_MAX},
        {"1 ns grid, 5 s late",
         {1, 10 * kMs},
         10 * kMs + 5000 * kMs,
         10 * kMs + 5000 * kMs,
         INT_MAX},
    };
    for (Case const& k : cases) {
        hwlink_cycle_clock c = k.c;
        EXPECT_EQ(hwlink_cycle_clock_advance(&c, k.now), k.skipped) << k.what;
        EXPECT_EQ(c.next_ns, k.next) << k.what;
        EXPECT_GE(c.next_ns, k.now) << k.what;
    }
    hwlink_cycle_clock c;
    hwlink_cycle_clock_start(&c, kMax);
    EXPECT_EQ(c.next_ns, kMax) << "started with the largest period";
}

TEST(CycleClock, AWaitReturnsNotBeforeItsReleaseAndAdvancesByOnePeriod) {
    hwlink_cycle_clock c;
    hwlink_cycle_clock_start(&c, 2 * kMs);
    int64_t const release = c.next_ns;
    int const skipped = hwlink_cycle_clock_wait(&c);
    EXPECT_GE(hwlink_monotonic_ns(), release);
    EXPECT_EQ(c.next_ns, release + (1 + skipped) * 2 * kMs);
}

// A loop whose work takes most of its period and whose sleeps wake late keeps to its grid over
// seconds: every grid point is run or skipped exactly once, and the next release stays with the
// clock instead of slipping behind it by what the cycles add. Runs 2 s at 500 Hz. How many
// cycles run rather than skip depends on the CPU time the machine gives the loop, so that is
// not bounded here; LateCyclesAreSkippedNeverCaughtUp pins which points are skipped.
TEST(CycleClock, ALoopKeepsItsRateOverSeconds) {
    constexpr int64_t kPeriod = 2 * kMs;
    constexpr int64_t kSpan = 2000 * kMs;
    hwlink_cycle_clock c;
    hwlink_cycle_clock_start(&c, kPeriod);
    int64_t const grid = c.next_ns - kPeriod;  // the first cycle's release
    int64_t now = hwlink_monotonic_ns();
    int64_t cycles = 0, skipped = 0;
    while (now - grid < kSpan) {
        ++cycles;
        int64_t const busy = hwlink_monotonic_ns() + kPeriod * 6 / 10;
        while (hwlink_monotonic_ns() < busy) {
        }
        skipped += hwlink_cycle_clock_wait(&c);
        now = hwlink_monotonic_ns();
    }
    EXPECT_EQ(c.next_ns, grid + (cycles + skipped + 1) * kPeriod)
        << "each grid point is run or skipped, once";
    EXPECT_LE(c.next_ns - kPeriod, now) << "no release ahead of the clock";
    // The wait returned at or before `now` and set the release at or after that: only the
    // scheduler's pause between the two reads can part them.
    EXPECT_GT(c.next_ns, now - 100 * kMs) << "the releases kept up with the clock";
}

}  // namespace

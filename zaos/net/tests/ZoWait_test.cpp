/*
 * Tests ZoWaitFor and ZoMicrosecondsUntil. ZoWaitFor waits for poll events on one descriptor until
 * a time-out in microseconds, or until a ZoWakeEvent is signalled, and reports one of four
 * outcomes: ready, timed out, woken or failed. ZoMicrosecondsUntil turns a steady-clock deadline
 * into microseconds. A socket pair supplies a real descriptor, a second thread supplies late
 * events, and a 1 ms tick signal interrupts the waiting thread.
 */
#include "zaos/net/ZoWait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "zaos/net/tests/TickSignal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two connected local stream sockets: a byte written to fds[1] makes fds[0] readable, and the
// destructor closes both.
struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

TEST(ZoWaitFor, TellsReadyTimedOutWokenAndFailedApart) {
    SocketPair pair;
    ZoWakeEvent wake;
    short revents = 0;
    EXPECT_EQ(ZoWaitFor(pair.fds[0], POLLIN, 1000, revents, &wake), eZoWait::kTimedOut);

    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(ZoWaitFor(pair.fds[0], POLLIN, 1000, revents, &wake), eZoWait::kReady);
    EXPECT_TRUE(revents & POLLIN);
    char byte = 0;
    ASSERT_EQ(::read(pair.fds[0], &byte, 1), 1);

    wake.Signal();
    EXPECT_EQ(ZoWaitFor(pair.fds[0], POLLIN, 1000000, revents, &wake), eZoWait::kWoken);
    // The signal was taken back: the next wait times out.
    EXPECT_EQ(ZoWaitFor(pair.fds[0], POLLIN, 1000, revents, &wake), eZoWait::kTimedOut);

    // The duplicate is closed at once, so its number names no open descriptor, and the wait fails
    // with EBADF without touching the pair.
    int const closed = ::dup(pair.fds[0]);
    ::close(closed);
    EXPECT_EQ(ZoWaitFor(closed, POLLIN, 1000, revents), eZoWait::kFailed);
    EXPECT_EQ(errno, EBADF);
}

TEST(ZoWaitFor, AWakeFromAnotherThreadEndsAWaitForEver) {
    ZoWakeEvent wake;
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake.Signal();
    });
    short revents = 0;
    // A descriptor of -1 leaves the wake event as the only thing that can end a wait whose
    // time-out of -1 never runs out.
    EXPECT_EQ(ZoWaitFor(-1, POLLIN, -1, revents, &wake), eZoWait::kWoken);
    waker.join();
}

// A 1 ms tick whose handler runs on the waiting thread: every wait ends as it would without it,
// timed out after its whole time-out, ready or woken when that comes; never failed.
TEST(ZoWaitFor, ATickSignalEndsNoWait) {
    // Runs once with interrupted calls restarted by the system and once without, so neither
    // outcome may depend on that choice.
    for (int const flags : {SA_RESTART, 0}) {
        SocketPair pair;
        ZoWakeEvent wake;
        short revents = 0;
        TickSignal tick(flags);
        ASSERT_TRUE(tick.Armed());
        auto const start = Clock::now();
        // 100000 microseconds is 100 ms. The check below requires that the ticks did not end the
        // wait early.
        EXPECT_EQ(ZoWaitFor(pair.fds[0], POLLIN, 100000, revents, &wake), eZoWait::kTimedOut);
        auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_GE(waited.count(), 100) << flags;

        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(::write(pair.fds[1], "x", 1), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            wake.Signal();
        });
        EXPECT_EQ(ZoWaitFor(pair.fds[0], POLLIN, -1, revents, &wake), eZoWait::kReady) << flags;
        EXPECT_EQ(ZoWaitFor(-1, 0, -1, revents, &wake), eZoWait::kWoken) << flags;
        late.join();
        // About 200 ms of waiting under a 1 ms tick. More than 50 ticks shows the handler really
        // ran during the waits.
        EXPECT_GT(TickSignal::Ticks(), 50) << flags;  // the waits were interrupted
    }
}

TEST(ZoMicrosecondsUntil, IsZeroWhenPassedAndCappedWhenFar) {
    EXPECT_EQ(ZoMicrosecondsUntil(Clock::now() - std::chrono::seconds(1)), 0);
    // Both far deadlines, even the largest time point, are cut down to the cap of 500 given as the
    // second argument.
    EXPECT_EQ(ZoMicrosecondsUntil(Clock::time_point::max(), 500), 500);
    EXPECT_EQ(ZoMicrosecondsUntil(Clock::now() + std::chrono::hours(1), 500), 500);
    int64_t const left = ZoMicrosecondsUntil(Clock::now() + std::chrono::seconds(2));
    EXPECT_GT(left, 1000000);
    EXPECT_LE(left, 2000000);
}

}  // namespace

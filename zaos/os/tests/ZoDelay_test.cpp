#include "zaos/os/ZoDelay.h"

#include "zaos/tests/ChildProcess.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

// Every test runs in a process of its own, so "before calibration" holds where a test needs it.
namespace {

constexpr uint64_t kMs = 1000000;  // nanoseconds

void Ignore(int) {}

// Interrupts the calling thread with SIGUSR1 after `delayMs`, and every 50 ms from then on until
// destroyed, through a handler that does not restart system calls. The repeats reach a sleep
// that a stalled thread entered only after the first signal.
class Interrupter {
public:
    explicit Interrupter(int delayMs) {
        struct sigaction action {};
        action.sa_handler = Ignore;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &m_Previous);
        pthread_t const target = pthread_self();
        m_Thread = std::thread([this, target, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            while (!m_Done.load()) {
                pthread_kill(target, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Interrupter() {
        m_Done.store(true);
        m_Thread.join();
        sigaction(SIGUSR1, &m_Previous, nullptr);
    }

private:
    struct sigaction m_Previous {};
    std::atomic<bool> m_Done{false};
    std::thread m_Thread;
};

TEST(ZoDelay, TicksAdvanceWithSleepAndNeverDecrease) {
    uint64_t const ms0 = ZoDelay::GetTickMs();
    uint64_t const us0 = ZoDelay::GetTickUs();
    uint64_t const ns0 = ZoDelay::GetTickNs();
    EXPECT_EQ(ZoDelay::SleepMs(50), 0);
    uint64_t const ms = ZoDelay::GetTickMs() - ms0;
    uint64_t const us = ZoDelay::GetTickUs() - us0;
    uint64_t const ns = ZoDelay::GetTickNs() - ns0;
    EXPECT_GE(ms, 49u);
    EXPECT_LT(ms, 2000u);
    EXPECT_GE(us, 50000u);
    EXPECT_GE(ns, 50 * kMs);

    uint64_t previous = ZoDelay::GetTickNs();
    for (int i = 0; i < 10000; ++i) {
        uint64_t const now = ZoDelay::GetTickNs();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

// Stands in for a preemption: the interrupted thread is held for 100 ms.
void Hold(int) {
    timespec const hold{0, 100 * static_cast<long>(kMs)};
    nanosleep(&hold, nullptr);
}

// A thread held as its calibration interval ends still gets the rate the counter runs at: the
// ticks counted are divided by the time that passed between the same two readings. The hold
// (a signal handler that sleeps) is sent at 60 ms and, landing anywhere up to the interval's end,
// lasts past it; the rate is checked against the counter over 0.3 s after. Calibration is once
// per process: in a child, forked before any test here calibrates this process.
TEST(ZoDelay, CalibrationHeldAtItsEndGivesTheCountersRate) {
    auto const calibrateHeld = [](int fd) {
        struct sigaction action {};
        action.sa_handler = Hold;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &action, nullptr);
        pthread_t const target = pthread_self();
        std::thread holder([target] {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            pthread_kill(target, SIGUSR2);
        });
        uint64_t const t0 = ZoDelay::GetTickNs();
        ZoDelay::Calibrate();
        uint64_t const calibrationNs = ZoDelay::GetTickNs() - t0;
        holder.join();
        uint64_t const c1 = ZoDelay::Clocks();
        uint64_t const t1 = ZoDelay::GetTickNs();
        ZoDelay::SleepMs(300);
        uint64_t const c2 = ZoDelay::Clocks();
        uint64_t const t2 = ZoDelay::GetTickNs();
        double const actual = static_cast<double>(c2 - c1) * 1e9 / static_cast<double>(t2 - t1);
        double const calibrated = static_cast<double>(ZoDelay::CyclesPerSec());
        double const error = calibrated / actual - 1.0;
        bool const held = calibrationNs >= 150 * kMs;  // the hold reached past the interval
        ChildWrite(fd, !held ? "the hold came too late: " + std::to_string(calibrationNs) + " ns"
                       : error < 0.01 && error > -0.01
                           ? std::string("ok")
                           : "calibrated " + std::to_string(calibrated) + " against " +
                                 std::to_string(actual) + " per second");
    };
    // A loaded machine may deliver the hold after the interval: that run shows nothing.
    ChildResult result;
    for (int attempt = 0; attempt < 5; ++attempt) {
        result = RunInChild(calibrateHeld);
        if (result.output.rfind("the hold came too late", 0) != 0) break;
    }
    EXPECT_TRUE(result.ExitedCleanly());
    EXPECT_EQ(result.output, "ok");
}

TEST(ZoDelay, UncalibratedUntilFirstNeedThenCalibratedOnce) {
    EXPECT_FALSE(ZoDelayDrv::IsCalibrated());
    EXPECT_EQ(ZoDelayDrv::clocksPerSecond.load(), ZoDelayDrv::kUncalibratedRate);

    uint64_t const t0 = ZoDelay::GetTickNs();
    uint64_t const perMs = ZoDelay::CyclesPerMs();  // calibrates: about 0.1 s
    EXPECT_GE(ZoDelay::GetTickNs() - t0, 99 * kMs);
    EXPECT_TRUE(ZoDelayDrv::IsCalibrated());
    EXPECT_EQ(perMs, ZoDelay::CyclesPerSec() / 1000);
    EXPECT_EQ(ZoDelay::CyclesPerUs(), ZoDelay::CyclesPerSec() / 1000000);
    EXPECT_EQ(ZoDelay::CyclesPerNs(), ZoDelay::CyclesPerSec() / 1000000000);

    uint64_t const rate = ZoDelay::CyclesPerSec();
    uint64_t const t1 = ZoDelay::GetTickNs();
    ZoDelay::Init();
    ZoDelay::Init();
    EXPECT_LT(ZoDelay::GetTickNs() - t1, 190 * kMs);  // two calibrations would take 200 ms
    EXPECT_EQ(ZoDelay::CyclesPerSec(), rate);
    EXPECT_EQ(ZoDelayDrv::CalibrationRuns(), 1);
}

TEST(ZoDelay, RacingInitsCalibrateOnce) {
    std::vector<std::thread> threads;
    std::vector<uint64_t> rates(8);
    for (size_t i = 0; i < rates.size(); ++i) {
        threads.emplace_back([&rates, i] {
            ZoDelay::Init();
            rates[i] = ZoDelay::CyclesPerSec();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ZoDelayDrv::CalibrationRuns(), 1);
    for (uint64_t r : rates) EXPECT_EQ(r, rates[0]);
    EXPECT_GT(rates[0], ZoDelayDrv::kUncalibratedRate);
}

TEST(ZoDelay, SleepNsZeroReturnsAtOnce) {
    uint64_t const t0 = ZoDelay::GetTickNs();
    ZoDelay::SleepNs(0);
    ZoDelay::SleepAbsoluteNs(t0);  // already past
    EXPECT_LT(ZoDelay::GetTickNs() - t0, 1000 * kMs);
}

TEST(ZoDelay, SignalDoesNotShortenSleepNs) {
    uint64_t const t0 = ZoDelay::GetTickNs();
    {
        Interrupter interrupt(100);
        ZoDelay::SleepNs(500 * kMs);
    }
    EXPECT_GE(ZoDelay::GetTickNs() - t0, 500 * kMs);
}

TEST(ZoDelay, SleepMsTakesCountsBeyondThe32BitMicrosecondRange) {
    // 4,294,968 ms is more than 2^32 microseconds: computed in 32 bits it would be 0.7 ms. Here a
    // signal ends the long sleep after a while, which usleep reports as -1.
    uint64_t const t0 = ZoDelay::GetTickNs();
    int result;
    {
        Interrupter interrupt(150);
        result = ZoDelay::SleepMs(4294968u);
    }
    EXPECT_EQ(result, -1);
    EXPECT_GE(ZoDelay::GetTickNs() - t0, 100 * kMs);
    EXPECT_EQ(ZoDelay::SleepMs(0), 0);
}

TEST(ZoDelay, CycleSpinsWaitAtLeastTheirTime) {
    ZoDelay::Init();
    uint64_t const c0 = ZoDelay::Clocks();
    ZoDelay::CycleSpinUs(100);
    EXPECT_GE(ZoDelay::Clocks() - c0, 100 * ZoDelay::CyclesPerUs());

    uint64_t const c1 = ZoDelay::Clocks();
    ZoDelay::CycleSpinMs(2);
    EXPECT_GE(ZoDelay::Clocks() - c1, 2 * ZoDelay::CyclesPerMs());

    uint64_t const c2 = ZoDelay::Clocks();
    ZoDelay::CycleSpinNs(50000);
    EXPECT_GE(ZoDelay::Clocks() - c2, 50000 * ZoDelay::CyclesPerNs());

    int64_t const deadline = static_cast<int64_t>(ZoDelay::GetTickNs() + 2 * kMs);
    ZoDelay::CycleSpinAbsoluteNs(deadline);
    EXPECT_GE(static_cast<int64_t>(ZoDelay::GetTickNs()), deadline);
}

// A spin waits the ticks its time is worth at the counter's rate, also where the rate is no
// whole number of ticks per nanosecond (rates below 1 GHz have none). Set rates are applied in
// a child, after calibration; the spin is checked against the counter it reads.
TEST(ZoDelay, CycleSpinNsWaitsItsTimeAtTheCountersRate) {
    for (uint64_t const setRate : {uint64_t{0}, uint64_t{900000000}, uint64_t{1900000000}}) {
        ChildResult const result = RunInChild([setRate](int fd) {
            ZoDelay::Init();
            if (setRate != 0) ZoDelayDrv::clocksPerSecond.store(setRate);
            uint64_t const rate = ZoDelay::CyclesPerSec();
            uint64_t const want = 20 * kMs * rate / 1000000000;
            uint64_t const t0 = ZoDelay::GetTickNs();
            uint64_t const c0 = ZoDelay::Clocks();
            ZoDelay::CycleSpinNs(20 * kMs);
            uint64_t const ticks = ZoDelay::Clocks() - c0;
            uint64_t const ns = ZoDelay::GetTickNs() - t0;
            bool const enough = ticks >= want;
            bool const bounded = ns < 2000 * kMs;
            ChildWrite(fd, enough && bounded
                               ? std::string("ok")
                               : std::to_string(ticks) + " ticks of " + std::to_string(want) +
                                     " in " + std::to_string(ns) + " ns");
        });
        EXPECT_TRUE(result.ExitedCleanly());
        EXPECT_EQ(result.output, "ok") << "rate " << setRate;
    }
}

// A deadline past the end of the clock saturates: the sleep lasts, where a wrapped deadline
// would lie in the past. The sleeper runs in a child that is ended once it was seen asleep.
TEST(ZoDelay, SleepNsNearTheTopOfItsRangeKeepsSleeping) {
    for (uint64_t const ns : {UINT64_MAX, UINT64_MAX - 1000000}) {
        ChildResult const result = RunInChild(
            [ns](int fd) {
                ChildWrite(fd, "asleep");
                ZoDelay::SleepNs(ns);
                ChildWrite(fd, " woke");
            },
            [](pid_t pid, int fd, std::string& output) {
                ASSERT_TRUE(ReadUntil(fd, output, "asleep"));
                ZoDelay::SleepMs(100);
                ::kill(pid, SIGKILL);
            });
        EXPECT_TRUE(WIFSIGNALED(result.status)) << ns;
        EXPECT_EQ(result.output, "asleep") << ns;
    }
}

}  // namespace

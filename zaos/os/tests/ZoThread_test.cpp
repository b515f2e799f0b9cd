#include "zaos/os/ZoThread.h"

#include "zaos/os/ZoDelay.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;

int64_t NowNs() {
    return static_cast<int64_t>(ZoDelay::GetTickNs());
}

// A thread whose body is a function; it stops its thread in its own destructor, as every
// derived class must.
class FnThread : public ZoThread {
public:
    explicit FnThread(std::function<bool()> body) : m_Body(std::move(body)) {}
    ~FnThread() override { Stop(2000); }
    bool Process() override { return m_Body(); }

private:
    std::function<bool()> m_Body;
};

// Records the monotonic time of every pass until `count` passes were seen.
struct PassLog {
    std::mutex lock;
    std::vector<int64_t> times;

    bool Record(size_t count) {
        std::lock_guard<std::mutex> guard(lock);
        times.push_back(NowNs());
        return times.size() < count;
    }
    std::vector<int64_t> Snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return times;
    }
};

void WaitUntil(std::function<bool()> const& done, int64_t limitMs = 5000) {
    int64_t const end = NowNs() + limitMs * kMs;
    while (!done() && NowNs() < end) usleep(1000);
}

// Lateness of each pass behind its grid point (phase + k * period), in nanoseconds.
std::vector<int64_t> Lateness(std::vector<int64_t> const& times, int64_t phase, int64_t period) {
    std::vector<int64_t> late;
    for (int64_t t : times) late.push_back(((t - phase) % period + period) % period);
    return late;
}

size_t CountBelow(std::vector<int64_t> const& values, int64_t bound) {
    return static_cast<size_t>(
        std::count_if(values.begin(), values.end(), [&](int64_t v) { return v < bound; }));
}

int64_t Median(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Time between consecutive passes.
std::vector<int64_t> Gaps(std::vector<int64_t> const& times) {
    std::vector<int64_t> gaps;
    for (size_t k = 1; k < times.size(); ++k) gaps.push_back(times[k] - times[k - 1]);
    return gaps;
}

// Passes of one scheduled run and the release of the first one.
struct ScheduledRun {
    std::vector<int64_t> times;
    int64_t firstRelease = 0;
};

// Schedules a thread (phase and period in milliseconds) for 20 passes and logs their start times.
ScheduledRun RunScheduled(long phaseMs, long periodMs, float jitterAdj) {
    PassLog log;
    FnThread thread([&] { return log.Record(20); });
    int64_t const started = NowNs();
    EXPECT_TRUE(thread.ScheduleMs(phaseMs, periodMs, jitterAdj));
    WaitUntil([&] { return thread.IsStopped(); });
    thread.Stop(100);
    // One period after the first grid point at or after the start, shifted by the phase.
    int64_t const period = periodMs * kMs;
    return {log.Snapshot(), (started + period - 1) / period * period + period + phaseMs * kMs};
}

// Pass k serves the k-th release after the first or a later one (skipped periods), and never
// starts before the release it serves. A loaded machine only makes passes later, so no pass may
// come ahead of this grid whatever the load. Returns how many do.
size_t PassesAheadOfTheGrid(ScheduledRun const& run, int64_t period) {
    size_t ahead = 0;
    for (size_t k = 0; k < run.times.size(); ++k) {
        if (run.times[k] < run.firstRelease + static_cast<int64_t>(k) * period) ++ahead;
    }
    return ahead;
}

std::string Describe(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    std::string text;
    for (int64_t v : values) text += std::to_string(v / 1000) + "us ";
    return text;
}

// A loaded machine delays some passes by several milliseconds (whole scheduler ticks); a burst of
// load may spoil the statistics of one run, so a schedule gets this many runs to show them.
constexpr int kRuns = 3;

// ---------------------------------------------------------------------------------------------
// Sequencer

TEST(ZoThreadSequencer, StartsOnePeriodAfterTheCeilingGridPointPlusPhase) {
    constexpr long kPeriod = 10 * kMs;
    constexpr long kPhase = 3 * kMs;
    void* sequencer = ZoThreadDriver::CreateSequencer(kPhase, kPeriod, 0.1f);
    ASSERT_NE(sequencer, nullptr);
    auto* s = static_cast<ZoThreadDriver::tSequencer*>(sequencer);
    EXPECT_EQ(s->jitter.load(), 1 * kMs);

    int64_t const before = NowNs();
    ZoThreadDriver::SequencerStart(sequencer);
    int64_t const after = NowNs();
    int64_t const ceilingBefore = (before + kPeriod - 1) / kPeriod * kPeriod;
    int64_t const ceilingAfter = (after + kPeriod - 1) / kPeriod * kPeriod;
    EXPECT_GE(s->start, ceilingBefore + kPhase);
    EXPECT_LE(s->start, ceilingAfter + kPhase);
    EXPECT_EQ(s->start % kPeriod, kPhase);
    EXPECT_EQ(s->next, s->start + kPeriod);
    ZoThreadDriver::DestroySequencer(sequencer);
}

TEST(ZoThreadSequencer, SkipsMissedPeriodsInsteadOfRunningThemLate) {
    constexpr long kPeriod = 10 * kMs;
    void* sequencer = ZoThreadDriver::CreateSequencer(0, kPeriod, 0.0f);
    auto* s = static_cast<ZoThreadDriver::tSequencer*>(sequencer);
    ZoThreadDriver::SequencerStart(sequencer);

    ZoThreadDriver::SequencerWaitNextCycle(sequencer);
    usleep(35000);  // a pass that overruns three periods and a half
    int64_t const before = NowNs();
    int const skipped = ZoThreadDriver::SequencerWaitNextCycle(sequencer);
    int64_t const after = NowNs();
    EXPECT_GE(skipped, 2);
    // The release to come lies ahead of the call, at most one period past its return, on the
    // grid. (Measured around the call: a preemption right after it must not read as a fault.)
    EXPECT_GT(s->next, before);
    EXPECT_LE(s->next - after, kPeriod);
    EXPECT_EQ(s->next % kPeriod, 0);
    ZoThreadDriver::DestroySequencer(sequencer);
}

TEST(ZoThreadSequencer, RefusesPeriodsWithoutAGrid) {
    EXPECT_EQ(ZoThreadDriver::CreateSequencer(0, 0, 0.0f), nullptr);
    EXPECT_EQ(ZoThreadDriver::CreateSequencer(0, -5, 0.0f), nullptr);
    ZoThreadDriver::DestroySequencer(nullptr);

    FnThread thread([] { return true; });
    EXPECT_FALSE(thread.ScheduleMs(0, 0, 0.0f));
    EXPECT_FALSE(thread.IsRunning());
}

// A phase or period past what the monotonic clock can hold (a quarter of its 64-bit range, some
// 73 years) is refused in every unit, so no release time overflows and nothing is left running
// to stop; the largest ones held still run, and a stop ends them at once.
TEST(ZoThread, SchedulesTheClockCannotHoldAreRefused) {
    struct Case {
        char const* name;
        std::function<bool(ZoThread&)> schedule;
        bool accepted;
    };
    Case const cases[] = {
        {"phase of LONG_MAX ns in ms",
         [](ZoThread& t) { return t.ScheduleMs(LONG_MAX / 1000000, 10, 0.0f); }, false},
        {"period past half the range",
         [](ZoThread& t) { return t.ScheduleNs(0, LONG_MAX / 2 + 1, 0.0f); }, false},
        {"phase of LONG_MAX ms", [](ZoThread& t) { return t.ScheduleMs(LONG_MAX, 10, 0.0f); },
         false},
        {"period of LONG_MAX us", [](ZoThread& t) { return t.ScheduleUs(0, LONG_MAX, 0.5f); },
         false},
        {"phase of LONG_MIN ns", [](ZoThread& t) { return t.ScheduleNs(LONG_MIN, kMs, 0.0f); },
         false},
        {"largest phase held",
         [](ZoThread& t) { return t.ScheduleNs(LONG_MAX / 4, 10 * kMs, 0.0f); }, true},
        {"largest period held", [](ZoThread& t) { return t.ScheduleNs(0, LONG_MAX / 4, 0.9f); },
         true},
    };
    for (Case const& c : cases) {
        std::atomic<int> passes{0};
        FnThread thread([&] {
            ++passes;
            return true;
        });
        EXPECT_EQ(c.schedule(thread), c.accepted) << c.name;
        EXPECT_EQ(thread.IsRunning(), c.accepted) << c.name;
        usleep(20000);
        int64_t const start = NowNs();
        EXPECT_TRUE(thread.Stop(100));
        EXPECT_LT(NowNs() - start, 2000 * kMs) << c.name;
        EXPECT_EQ(passes.load(), 0) << c.name;
    }
    EXPECT_EQ(ZoThreadDriver::CreateSequencer(0, LONG_MAX / 4 + 1, 0.0f), nullptr);
    EXPECT_EQ(ZoThreadDriver::CreateSequencer(-(LONG_MAX / 4) - 1, kMs, 0.0f), nullptr);
}

// A sequencer far behind its grid (a pass that took hours) finds its next release in one step.
TEST(ZoThreadSequencer, SkipsAnyNumberOfMissedPeriodsAtOnce) {
    void* sequencer = ZoThreadDriver::CreateSequencer(0, 1000, 0.0f);  // 1 us
    ASSERT_NE(sequencer, nullptr);
    auto* s = static_cast<ZoThreadDriver::tSequencer*>(sequencer);
    ZoThreadDriver::SequencerStart(sequencer);
    s->next -= int64_t{3600} * 1000000000;  // an hour late: 3.6e9 periods
    int64_t const start = NowNs();
    int const skipped = ZoThreadDriver::SequencerWaitNextCycle(sequencer);
    EXPECT_LT(NowNs() - start, 2000 * kMs);
    EXPECT_EQ(skipped, INT_MAX);  // more than an int counts
    EXPECT_GE(s->next, start);
    EXPECT_EQ(s->next % 1000, s->start % 1000);
    ZoThreadDriver::DestroySequencer(sequencer);
}

// ---------------------------------------------------------------------------------------------
// Periodic threads

// The two tests below run on a 20 ms grid, far from the delays of a loaded machine.
TEST(ZoThread, ScheduledPassesFollowTheGrid) {
    constexpr int64_t kPeriod = 20 * kMs;
    bool onGrid = false;
    std::string seen;
    for (int run = 0; run < kRuns && !onGrid; ++run) {
        ScheduledRun const passes = RunScheduled(0, 20, 0.0f);
        ASSERT_EQ(passes.times.size(), 20u);
        ASSERT_EQ(PassesAheadOfTheGrid(passes, kPeriod), 0u);
        std::vector<int64_t> const late = Lateness(passes.times, 0, kPeriod);
        int64_t const gap = Median(Gaps(passes.times));
        // Passes come at grid points: a quarter or more start within 2 ms after one (passes at
        // random times would in a tenth of the cases). One pass per period: delays and skipped
        // periods move some gaps between passes, not the typical one.
        onGrid = CountBelow(late, 2 * kMs) >= late.size() / 4 && gap > kPeriod / 2 &&
                 gap < kPeriod * 3 / 2;
        seen +=
            "\nlateness: " + Describe(late) + "median gap: " + std::to_string(gap / 1000) + "us";
    }
    EXPECT_TRUE(onGrid) << seen;
}

TEST(ZoThread, PhaseShiftsTheGridAndTheSpinReleasesOnTime) {
    constexpr int64_t kPeriod = 20 * kMs;
    constexpr int64_t kPhase = 7 * kMs;
    constexpr int64_t kJitter = 2 * kMs;  // 0.1 of the period
    bool onTime = false;
    std::string seen;
    for (int run = 0; run < kRuns && !onTime; ++run) {
        ScheduledRun const passes = RunScheduled(7, 20, 0.1f);
        ASSERT_EQ(passes.times.size(), 20u);
        // Woken 2 ms early, the thread spins up to the release: no pass starts before it.
        ASSERT_EQ(PassesAheadOfTheGrid(passes, kPeriod), 0u);
        std::vector<int64_t> const late = Lateness(passes.times, kPhase, kPeriod);
        // A quarter or more start right after their release, 7 ms past a 20 ms boundary
        // (ignoring the phase would put them 13 ms late). Only a pass delayed by almost a whole
        // period lands in the spin window before a release; releasing at the early wake-up
        // would put most passes there.
        size_t const inSpinWindow = late.size() - CountBelow(late, kPeriod - kJitter);
        onTime = CountBelow(late, 2 * kMs) >= late.size() / 4 && inSpinWindow <= late.size() / 4;
        seen += "\nlateness: " + Describe(late);
    }
    EXPECT_TRUE(onTime) << seen;
}

TEST(ZoThread, OverrunIsFollowedByNoBurstOfLatePasses) {
    PassLog log;
    std::atomic<int64_t> longPassEnd{0};
    FnThread thread([&] {
        bool const more = log.Record(12);
        if (log.Snapshot().size() == 3) {
            usleep(45000);  // four releases missed
            longPassEnd = NowNs();
        }
        return more;
    });
    ASSERT_TRUE(thread.ScheduleMs(0, 10, 0.0f));
    WaitUntil([&] { return thread.IsStopped(); });
    thread.Stop(100);

    std::vector<int64_t> const times = log.Snapshot();
    ASSERT_EQ(times.size(), 12u);
    int64_t const end = longPassEnd.load();
    // The missed releases are dropped: the release being served runs at once, and at most one
    // grid point may follow closely when the long pass itself ended late. Running the missed
    // ones would make four.
    size_t const burst = static_cast<size_t>(std::count_if(
        times.begin(), times.end(), [&](int64_t t) { return t >= end && t < end + 3 * kMs; }));
    EXPECT_LE(burst, 2u);
}

TEST(ZoThread, SetJitterAdjChangesTheRunningSchedule) {
    FnThread thread([] { return true; });
    thread.SetJitterAdj(0.5f);  // no schedule yet: nothing to change
    ASSERT_TRUE(thread.ScheduleUs(0, 2000, 0.0f));
    thread.SetJitterAdj(0.25f);
    thread.Stop(100);
    EXPECT_FALSE(thread.IsRunning());
}

// A margin outside 0..1 of the period is clamped into it; one that is not a number is none.
TEST(ZoThreadSequencer, MarginIsClampedToThePeriod) {
    constexpr long kPeriod = 20 * kMs;
    struct Case {
        float adj;
        int64_t jitter;
    } const cases[] = {{0.5f, kPeriod / 2}, {1.0f, kPeriod},   {1.5f, kPeriod},
                       {1e12f, kPeriod},    {-0.5f, 0},         {NAN, 0},
                       {INFINITY, kPeriod}, {-INFINITY, 0}};
    for (Case const& c : cases) {
        void* sequencer = ZoThreadDriver::CreateSequencer(0, kPeriod, c.adj);
        ASSERT_NE(sequencer, nullptr);
        auto* s = static_cast<ZoThreadDriver::tSequencer*>(sequencer);
        EXPECT_EQ(s->jitter.load(), c.jitter) << "created with " << c.adj;
        ZoThreadDriver::SequencerSetJitterAdj(sequencer, 0.25f);
        ZoThreadDriver::SequencerSetJitterAdj(sequencer, c.adj);
        EXPECT_EQ(s->jitter.load(), c.jitter) << "set to " << c.adj;
        ZoThreadDriver::SequencerStart(sequencer);
        ZoThreadDriver::SequencerWaitNextCycle(sequencer);  // at most one period
        ZoThreadDriver::SequencerSpinWaste(sequencer);
        ZoThreadDriver::DestroySequencer(sequencer);
    }
}

// Any margin given to a running thread keeps it running and stoppable.
TEST(ZoThread, ScheduledThreadTakesAnyMargin) {
    float const adjs[] = {NAN, INFINITY, -INFINITY, 1e12f, -1.0f, 2.0f};
    for (float adj : adjs) {
        std::atomic<int> passes{0};
        FnThread thread([&] {
            ++passes;
            return true;
        });
        ASSERT_TRUE(thread.ScheduleMs(0, 5, adj)) << adj;
        thread.SetJitterAdj(adj);
        int64_t const deadline = NowNs() + 2000 * kMs;
        while (passes.load() < 2 && NowNs() < deadline) std::this_thread::yield();
        EXPECT_GE(passes.load(), 2) << adj;
        thread.Stop(1000);
        EXPECT_FALSE(thread.IsRunning()) << adj;
    }
}

// Sleeps the calling thread has made so far (voluntary context switches; a preemption is not one).
long Sleeps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A margin of half the period or more still sleeps up to the spin point once a period and spins
// only the margin, instead of spinning the whole period (under SCHED_FIFO, the whole processor).
TEST(ZoThread, LargeMarginsStillSleepUpToTheSpinPoint) {
    for (float adj : {0.5f, 0.75f, 0.9f}) {
        std::atomic<long> first{0}, last{0};
        std::atomic<int> passes{0};
        FnThread thread([&] {
            long const sleeps = Sleeps();
            if (passes.load() == 0) first = sleeps;
            last = sleeps;
            return ++passes < 21;
        });
        ASSERT_TRUE(thread.ScheduleMs(0, 20, adj)) << adj;
        WaitUntil([&] { return thread.IsStopped(); });
        thread.Stop(100);
        EXPECT_EQ(passes.load(), 21) << adj;
        // Twenty periods between the first pass and the last: a sleep in each, unless a loaded
        // machine started the pass so late that the spin point had passed (a spinning thread
        // makes none at all).
        EXPECT_GE(last.load() - first.load(), 3) << adj;
    }
}

// A margin lowered while the thread sleeps toward its spin point (it woke early to spin) does
// not start the pass early: every pass starts at or after its grid point.
TEST(ZoThread, AMarginLoweredDuringTheSleepKeepsThePassAtItsRelease) {
    constexpr long kPeriodMs = 200;
    PassLog log;
    FnThread thread([&] { return log.Record(3); });
    ASSERT_TRUE(thread.ScheduleMs(0, kPeriodMs, 0.25f));  // wakes 50 ms before each release
    WaitUntil([&] { return !log.Snapshot().empty(); });
    usleep(20000);  // the thread now sleeps toward its next wake point
    thread.SetJitterAdj(0.0f);
    WaitUntil([&] { return thread.IsStopped(); });
    thread.Stop(100);
    std::vector<int64_t> const times = log.Snapshot();
    ASSERT_EQ(times.size(), 3u);
    // A pass released early lies 50 ms before a grid point, that is 150 ms behind the previous.
    std::vector<int64_t> const late = Lateness(times, 0, kPeriodMs * kMs);
    EXPECT_EQ(CountBelow(late, kPeriodMs * kMs / 2), late.size()) << Describe(late);
}

// ---------------------------------------------------------------------------------------------
// Free-running threads and their lifecycle

// A real-time owner stops a real-time body of lower priority on the same processor in the middle
// of its 20 ms pass: the owner blocks (it does not spin), so the body finishes its pass and Stop
// returns soon after, not at its time-out.
TEST(ZoThread, StopLetsALowerPriorityBodyOnTheSameProcessorEndItsPass) {
    int const cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    std::atomic<bool> inPass{false};
    FnThread body([&] {
        inPass = true;
        int64_t const end = NowNs() + 20 * kMs;
        while (NowNs() < end) {
        }
        return true;
    });
    body.SetThreadScheduler(ZoThreadDriver::eSchedFifo);
    body.SetPriority(10);
    body.SetAffinity(cpu);
    std::string skipped;
    int64_t stopMs = -1;
    std::thread owner([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_param const priority{20};
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0) {
            skipped = "SCHED_FIFO or affinity refused (needs root or CAP_SYS_NICE)";
            return;
        }
        if (!body.Run()) {
            skipped = "a SCHED_FIFO thread cannot be created here";
            return;
        }
        while (!inPass.load()) usleep(1000);  // the body runs while the owner sleeps
        usleep(5000);                         // the owner takes the processor back mid-pass
        int64_t const start = NowNs();
        body.Stop(2000);
        stopMs = (NowNs() - start) / kMs;
        sched_param const normal{0};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    });
    owner.join();
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    EXPECT_FALSE(body.IsRunning());
    // About 15 ms; a spinning owner took the whole 2000 ms time-out.
    EXPECT_LT(stopMs, 1000);
}

// An affinity to a processor that does not exist is refused as any other creation failure: the
// thread would otherwise run anywhere.
TEST(ZoThread, AffinityToAProcessorThatDoesNotExistIsRefused) {
    int const count = ZoThread::GetCPUCount();
    for (int cpu : {count, count + 7, CPU_SETSIZE - 1, CPU_SETSIZE, 100000}) {
        std::atomic<int> passes{0};
        FnThread thread([&] {
            ++passes;
            return false;
        });
        thread.SetAffinity(cpu);
        EXPECT_FALSE(thread.Run()) << cpu;
        EXPECT_FALSE(thread.IsRunning()) << cpu;
        EXPECT_EQ(thread.GetHandle(), pthread_t{}) << cpu;
        EXPECT_TRUE(thread.Stop(100));
        EXPECT_EQ(passes.load(), 0) << cpu;
    }
}

TEST(ZoThread, RunTwiceJoinsTheFirstThreadBeforeStartingTheSecond) {
    std::atomic<int> threadsSeen{0};
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    FnThread thread([&] {
        thread_local bool counted = false;  // fresh in every new thread
        if (!counted) {
            counted = true;
            ++threadsSeen;
        }
        int const now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        usleep(200);
        --inside;
        return true;
    });
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return threadsSeen.load() >= 1; });
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return threadsSeen.load() >= 2; });
    EXPECT_TRUE(thread.Stop(100));
    EXPECT_EQ(threadsSeen.load(), 2);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(ZoThread, StopOnAnIdleObjectReturnsAtOnce) {
    FnThread thread([] { return true; });
    int64_t const start = NowNs();
    EXPECT_TRUE(thread.Stop(100000));
    EXPECT_TRUE(thread.Cancel());
    EXPECT_LT(NowNs() - start, 1000 * kMs);
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
}

TEST(ZoThread, StopJoinsAndClearsTheHandle) {
    std::atomic<int> passes{0};
    FnThread thread([&] {
        ++passes;
        usleep(500);
        return true;
    });
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return passes.load() > 3; });
    EXPECT_NE(thread.GetHandle(), pthread_t{});
    EXPECT_TRUE(thread.Stop(100));
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStopped());
    int const after = passes.load();
    usleep(5000);
    EXPECT_EQ(passes.load(), after);
}

// A scheduled thread sleeping through a long period wakes for Stop at once (it used to sleep out
// the period, and destructors stop every thread).
TEST(ZoThread, StopWakesAScheduledThreadAtOnce) {
    std::atomic<int> passes{0};
    FnThread thread([&] {
        ++passes;
        return true;
    });
    ASSERT_TRUE(thread.ScheduleMs(0, 10000, 0.0f));
    usleep(20000);
    int64_t const start = NowNs();
    EXPECT_TRUE(thread.Stop(100));
    EXPECT_LT(NowNs() - start, 2000 * kMs);
    EXPECT_EQ(passes.load(), 0);
    EXPECT_FALSE(thread.IsRunning());
    // A restarted schedule sleeps again (the stop does not stick to the new run).
    ASSERT_TRUE(thread.ScheduleMs(0, 20, 0.0f));
    WaitUntil([&] { return passes.load() >= 2; });
    EXPECT_GE(passes.load(), 2);
}

// A schedule with a spin margin busy-waits up to each release; a stop ends that wait as it ends
// the sleep before it, so every way of ending the thread (Stop, the restart that Run makes, the
// destructor) keeps its bound whatever the margin. The release lies seconds away.
TEST(ZoThread, StopEndsTheSpinBeforeARelease) {
    enum class End { kStop, kRestart, kDestructor };
    for (float const margin : {0.0f, 0.5f, 0.9f}) {
        for (End const end : {End::kStop, End::kRestart, End::kDestructor}) {
            std::atomic<int> passes{0};
            int64_t start = 0;
            {
                FnThread thread([&] {
                    ++passes;
                    return false;
                });
                ASSERT_TRUE(thread.ScheduleMs(0, 10000, margin));
                usleep(100000);
                start = NowNs();
                if (end == End::kStop) {
                    EXPECT_TRUE(thread.Stop(100));
                    EXPECT_FALSE(thread.IsRunning());
                } else if (end == End::kRestart) {
                    ASSERT_TRUE(thread.Run());  // its body ends at once
                    EXPECT_LT(NowNs() - start, 2000 * kMs) << margin << " restart";
                    WaitUntil([&] { return thread.IsStopped(); });
                    start = NowNs();
                }
            }
            EXPECT_LT(NowNs() - start, 2000 * kMs)
                << "margin " << margin << " end " << static_cast<int>(end);
            EXPECT_LE(passes.load(), end == End::kRestart ? 1 : 0) << margin;
        }
    }
}

TEST(ZoThread, StackSizeIsApplied) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer gives every thread a stack size of its own choosing";
#endif
    for (unsigned const requested : {256u * 1024, 1u}) {
        std::atomic<size_t> seen{0};
        FnThread thread([&] {
            pthread_attr_t attr;
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            seen = size;
            return false;
        });
        thread.SetStackSize(requested);
        ASSERT_TRUE(thread.Run());
        WaitUntil([&] { return seen.load() != 0; });
        thread.Stop(100);
        EXPECT_EQ(seen.load(), std::max<size_t>(requested, PTHREAD_STACK_MIN)) << requested;
    }
}

TEST(ZoThread, BodyEndingByItselfStaysRunningUntilJoined) {
    FnThread thread([] { return false; });
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return thread.IsStopped(); });
    EXPECT_TRUE(thread.IsStopped());
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.Stop(100));
    EXPECT_FALSE(thread.IsRunning());
}

// The process's virtual size in KiB: every thread stack not yet joined keeps its mapping.
long VirtualKiB() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmSize: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

// A body that stops its own thread: Stop returns at once (it cannot wait for the body it is
// called from) and the body ends after that pass; the owner's next call (Stop, Cancel, a
// restart) or the destructor joins the thread, so sixty self-stops leave no stack behind.
TEST(ZoThread, StopFromTheBodyReturnsAtOnceAndTheOwnerJoinsLater) {
    enum class Then { kDestructor, kStop, kCancel, kRestart };
    constexpr unsigned kStack = 8u << 20;
    long const before = VirtualKiB();
    for (int i = 0; i < 60; ++i) {
        Then const then = static_cast<Then>(i % 4);
        bool const scheduled = (i / 4) % 2 == 1;
        SCOPED_TRACE(std::to_string(i));
        std::atomic<int> passes{0};
        std::atomic<int64_t> stopNs{-1};
        ZoThread* self = nullptr;
        FnThread thread([&] {
            if (++passes == 1) {
                int64_t const start = NowNs();
                self->Stop(i % 8 == 0 ? ULONG_MAX : 5000);
                stopNs = NowNs() - start;
            }
            usleep(100);
            return true;
        });
        self = &thread;
        thread.SetStackSize(kStack);
        ASSERT_TRUE(scheduled ? thread.ScheduleMs(0, 1, 0.0f) : thread.Run());
        WaitUntil([&] { return thread.IsStopped(); });
        ASSERT_TRUE(thread.IsStopped());
        ASSERT_LT(stopNs.load(), 2000 * kMs);
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_EQ(passes.load(), 1);
        switch (then) {
            case Then::kDestructor:
                break;
            case Then::kStop:
                EXPECT_TRUE(thread.Stop(100));
                EXPECT_EQ(thread.GetHandle(), pthread_t{});
                break;
            case Then::kCancel:
                EXPECT_TRUE(thread.Cancel());
                EXPECT_EQ(thread.GetHandle(), pthread_t{});
                break;
            case Then::kRestart:
                ASSERT_TRUE(thread.Run());
                WaitUntil([&] { return passes.load() > 1; });
                EXPECT_GT(passes.load(), 1);
                break;
        }
    }
    // Sixty stacks left mapped would add 480 MiB; joined ones at most the C library's cache.
    long const grown = VirtualKiB() - before;
    EXPECT_LT(grown, 60L * kStack / 1024 / 2) << grown << " KiB";
}

// A restart joins the running body first, which a body cannot do for itself: Run and Schedule*
// called from the body are refused and its schedule goes on, instead of a second body running
// beside the first one, unjoined and no longer waiting for its releases.
TEST(ZoThread, RestartFromTheBodyIsRefusedAndTheScheduleGoesOn) {
    enum class Restart { kRun, kScheduleMs, kScheduleNs };
    for (Restart const restart : {Restart::kRun, Restart::kScheduleMs, Restart::kScheduleNs}) {
        SCOPED_TRACE(static_cast<int>(restart));
        std::atomic<int> passes{0};
        std::atomic<int> answer{-1};
        ZoThread* self = nullptr;
        FnThread thread([&] {
            if (++passes != 3) return true;
            bool const ok = restart == Restart::kRun          ? self->Run()
                            : restart == Restart::kScheduleMs ? self->ScheduleMs(0, 5, 0.0f)
                                                              : self->ScheduleNs(0, 1000, 0.0f);
            answer = ok ? 1 : 0;
            return true;
        });
        self = &thread;
        ASSERT_TRUE(thread.ScheduleMs(0, 20, 0.0f));
        WaitUntil([&] { return answer.load() >= 0; });
        usleep(200000);
        EXPECT_EQ(answer.load(), 0);
        EXPECT_TRUE(thread.IsRunning());
        // Ten passes a fifth of a second on the 20 ms grid; a body off its grid makes thousands.
        EXPECT_LT(passes.load(), 40);
        EXPECT_TRUE(thread.Stop(2000));
        EXPECT_EQ(thread.GetHandle(), pthread_t{});
    }
}

TEST(ZoThread, CancelEndsABlockedBody) {
    std::atomic<bool> entered{false};
    FnThread thread([&] {
        entered = true;
        sleep(60);  // a cancellation point
        return true;
    });
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return entered.load(); });
    int64_t const start = NowNs();
    EXPECT_TRUE(thread.Cancel());
    EXPECT_LT(NowNs() - start, 5000 * kMs);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
}

// A scheduled body waits for its next release asleep (a cancellation point) or, with a spin
// margin, busy (none): Cancel ends either wait at once, as Stop does, instead of leaving the
// join to wait out a period that may be years long.
TEST(ZoThread, CancelEndsAScheduledBodyWaitingForARelease) {
    for (float const margin : {0.0f, 0.5f, 1.0f}) {
        std::atomic<int> passes{0};
        FnThread thread([&] {
            ++passes;
            return true;
        });
        ASSERT_TRUE(thread.ScheduleMs(0, 10000, margin));
        usleep(100000);
        int64_t const start = NowNs();
        EXPECT_TRUE(thread.Cancel());
        EXPECT_LT(NowNs() - start, 2000 * kMs) << margin;
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_EQ(thread.GetHandle(), pthread_t{});
        EXPECT_EQ(passes.load(), 0) << margin;
    }
}

TEST(ZoThread, NameIsCutToFifteenCharactersAndAffinityPins) {
    char const* const longName = "sequencer-thread-number-one";
    std::string seenName;
    std::atomic<int> seenCpu{-2};
    std::atomic<bool> done{false};
    FnThread thread([&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seenName = name;
        seenCpu = sched_getcpu();
        done = true;
        return false;
    });
    // Pin to the highest processor this process may use.
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = ZoThread::GetCPUCount() - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
    thread.SetNamePtr(longName);
    thread.SetAffinity(cpu);
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return done.load(); });
    thread.Stop(100);
    EXPECT_EQ(seenName, std::string(longName, 15));
    EXPECT_EQ(seenCpu.load(), cpu);
    EXPECT_EQ(thread.GetThreadParam().cpu, cpu);
}

TEST(ZoThread, PriorityIsClampedToThePolicyRangeAndWrittenBack) {
    FnThread thread([] { return false; });
    thread.SetPriority(99);
    thread.SetThreadScheduler(ZoThreadDriver::eSchedOther);
    ASSERT_TRUE(thread.Run());
    EXPECT_EQ(thread.GetThreadParam().priority, 0);
    thread.Stop(100);

    // The clamp happens before creation, whether or not the system grants SCHED_FIFO.
    ZoThreadDriver::tThreadParam param{500, 0, ZoThreadDriver::eSchedFifo, -1, nullptr};
    pthread_t handle{};
    bool created = ZoThreadDriver::Create(
        handle, [](void*) -> void* { return nullptr; }, nullptr, param);
    EXPECT_EQ(param.priority, sched_get_priority_max(SCHED_FIFO));
    if (created) ZoThreadDriver::Destroy(handle);

    param = {-7, 0, ZoThreadDriver::eSchedRoundRobin, -1, nullptr};
    created = ZoThreadDriver::Create(
        handle, [](void*) -> void* { return nullptr; }, nullptr, param);
    EXPECT_EQ(param.priority, sched_get_priority_min(SCHED_RR));
    if (created) ZoThreadDriver::Destroy(handle);
}

TEST(ZoThread, RefusedRealTimePolicyLeavesTheObjectIdle) {
    std::atomic<int> passes{0};
    FnThread thread([&] {
        ++passes;
        return false;
    });
    thread.SetThreadScheduler(ZoThreadDriver::eSchedFifo);
    thread.SetPriority(1);
    if (thread.Run()) {
        WaitUntil([&] { return thread.IsStopped(); });
        EXPECT_EQ(passes.load(), 1);
    } else {
        // Refused (no privilege): no thread exists, and nothing may be joined.
        EXPECT_FALSE(thread.IsRunning());
        EXPECT_EQ(thread.GetHandle(), pthread_t{});
        EXPECT_TRUE(thread.Stop(100));
        EXPECT_TRUE(thread.Cancel());
    }
}

// ---------------------------------------------------------------------------------------------
// Mutexes, semaphores, scheduling

TEST(ZoThreadMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    for (bool inheritance : {false, true}) {
        pthread_mutex_t* mutex = ZoThread::CreateMutex({inheritance});
        ASSERT_NE(mutex, nullptr);
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::thread holder([&] {
            EXPECT_EQ(ZoThread::LockMutex(mutex), 0);
            held = true;
            while (!release) usleep(100);
            EXPECT_EQ(ZoThread::UnlockMutex(mutex), 0);
        });
        while (!held) usleep(100);
        EXPECT_FALSE(ZoThread::AsyncLockMutex(mutex));
        release = true;
        holder.join();
        EXPECT_TRUE(ZoThread::AsyncLockMutex(mutex));
        EXPECT_EQ(ZoThread::UnlockMutex(mutex), 0);
        ZoThread::DestroyMutex(mutex);
    }
    ZoThread::DestroyMutex(nullptr);
}

TEST(ZoThreadSemaphore, CountsAndWaits) {
    sem_t* semaphore = ZoThread::CreateSemaphore(false, 2);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(ZoThread::GetSemaphoreCount(semaphore), 2);
    EXPECT_EQ(ZoThread::LockSemaphore(semaphore), 0);
    EXPECT_TRUE(ZoThread::AsyncLockSemaphore(semaphore, 0));
    EXPECT_EQ(ZoThread::GetSemaphoreCount(semaphore), 0);

    int64_t start = NowNs();
    EXPECT_FALSE(ZoThread::AsyncLockSemaphore(semaphore, 0));
    EXPECT_LT(NowNs() - start, 100 * kMs);

    start = NowNs();
    EXPECT_FALSE(ZoThread::AsyncLockSemaphore(semaphore, 200000));
    int64_t const waited = NowNs() - start;
    EXPECT_GE(waited, 199 * kMs);
    EXPECT_LT(waited, 2000 * kMs);

    std::thread poster([&] {
        usleep(20000);
        ZoThread::UnlockSemaphore(semaphore);
    });
    start = NowNs();
    EXPECT_TRUE(ZoThread::AsyncLockSemaphore(semaphore, 5000000));
    EXPECT_LT(NowNs() - start, 4000 * kMs);
    poster.join();
    ZoThread::DestroySemaphore(semaphore);

    EXPECT_EQ(ZoThread::CreateSemaphore(false, -1), nullptr);
}

// Waits too long to be a point on the clock wait for ever (they failed at once or overflowed).
TEST(ZoThreadSemaphore, LongestTimeOutsWaitUntilPosted) {
    for (unsigned long timeoutUs : {ULONG_MAX, 10000000000000000UL, ULONG_MAX / 1000 + 1}) {
        sem_t* semaphore = ZoThread::CreateSemaphore(false, 0);
        ASSERT_NE(semaphore, nullptr);
        std::atomic<bool> taken{false};
        std::thread waiter([&] { taken = ZoThread::AsyncLockSemaphore(semaphore, timeoutUs); });
        usleep(50000);
        EXPECT_FALSE(taken.load()) << timeoutUs;  // still waiting, not failed
        ZoThread::UnlockSemaphore(semaphore);
        waiter.join();
        EXPECT_TRUE(taken.load()) << timeoutUs;
        ZoThread::DestroySemaphore(semaphore);
    }
}

TEST(ZoThreadScheduling, RefusedProcessSchedulingPrintsTheMessage) {
    // SCHED_OTHER takes priority 0 only: the call is refused, reported and survived.
    ::testing::internal::CaptureStderr();
    ZoThread::SetProcessScheduling(ZoThreadDriver::eSchedOther, 5);
    std::string const text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("sched_setscheduler failed: ", 0), 0u) << text;

    EXPECT_GE(ZoThread::GetCPUCount(), 1);
    ZoThread::ZaosYield();
}

}  // namespace

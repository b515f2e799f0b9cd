/*
 * Exercises ZoThread and ZoThreadDriver through gtest: the sequencer's grid arithmetic, periodic
 * passes released on that grid, free-running threads with their start, stop, cancel and join
 * rules, naming, affinity and priority, and the mutex, semaphore and process-scheduling wrappers.
 * FnThread turns a lambda into the Process body, so each test writes its pass as a closure over
 * local atomics or a PassLog. The test thread then polls with WaitUntil and inspects what the body
 * recorded. Times come from ZoDelay::GetTickNs and are compared with the grid through Lateness and
 * CountBelow, with bounds wide enough for a loaded machine.
 */
#include "zaos/ZoThread.h"

#include "zaos/ZoDelay.h"
#include "zaos/ZoTracer.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Defined at global scope, outside the anonymous namespace below, so it has external linkage under
// the name Tracer.
ZoTracer Tracer;

namespace {

// Nanoseconds per millisecond: 10 * kMs is 10,000,000 ns, the unit of every time below.
constexpr int64_t kMs = 1000000;

int64_t NowNs() {
    // Signed, so that differences such as t - phase may go negative and be folded back by Lateness
    // rather than wrapping around.
    return static_cast<int64_t>(ZoDelay::GetTickNs());
}

// A thread whose body is a function; it stops its thread in its own destructor, as every
// derived class must.
class FnThread : public ZoThread {
public:
    explicit FnThread(std::function<bool()> body) : m_Body(std::move(body)) {}
    // Stopping here runs before m_Body is destroyed and while Process still dispatches to this
    // class, so the thread never calls a destroyed body.
    ~FnThread() override { Stop(2000); }
    // Its result decides whether the thread goes on: a body returning false makes IsStopped true
    // after that pass, as the tests below rely on.
    bool Process() override { return m_Body(); }

private:
    std::function<bool()> m_Body;
};

// Records the monotonic time of every pass until `count` passes were seen.
struct PassLog {
    std::mutex lock;
    std::vector<int64_t> times;

    // Returns true until the count-th entry is stored: with count 20, the 20th call makes the size
    // 20 and returns false, so a body returning this value ends after exactly 20 passes. The lock
    // is needed because the test thread may call Snapshot while the worker appends.
    bool Record(size_t count) {
        std::lock_guard<std::mutex> guard(lock);
        times.push_back(NowNs());
        return times.size() < count;
    }
    // Copies under the lock, so callers get a stable vector even while passes are still being
    // recorded.
    std::vector<int64_t> Snapshot() {
        std::lock_guard<std::mutex> guard(lock);
        return times;
    }
};

// Polls every millisecond until done returns true or limitMs (5 s by default) has passed; a
// time-out is silent, and the assertions that follow report it.
void WaitUntil(std::function<bool()> const& done, int64_t limitMs = 5000) {
    int64_t const end = NowNs() + limitMs * kMs;
    while (!done() && NowNs() < end) usleep(1000);
}

// Lateness of each pass behind its grid point (phase + k * period), in nanoseconds.
std::vector<int64_t> Lateness(std::vector<int64_t> const& times, int64_t phase, int64_t period) {
    std::vector<int64_t> late;
    // The remainder of C++ % takes the sign of t - phase, so period is added before a second %
    // folds it into [0, period). With phase 3 ms and period 10 ms: t = 53.4 ms gives 0.4 ms; t = 1
    // ms gives -2 % 10 = -2, then 8 ms.
    for (int64_t t : times) late.push_back(((t - phase) % period + period) % period);
    return late;
}

// Counts entries strictly below bound; used to ask how many passes came within some milliseconds
// after their grid point.
size_t CountBelow(std::vector<int64_t> const& values, int64_t bound) {
    return static_cast<size_t>(
        std::count_if(values.begin(), values.end(), [&](int64_t v) { return v < bound; }));
}

// ---------------------------------------------------------------------------------------------
// Sequencer

TEST(ZoThreadSequencer, StartsOnePeriodAfterTheCeilingGridPointPlusPhase) {
    constexpr long kPeriod = 10 * kMs;
    constexpr long kPhase = 3 * kMs;
    // The jitter adjustment is taken as a fraction of the period: 0.1 * 10 ms gives the 1 ms
    // checked below.
    void* sequencer = ZoThreadDriver::CreateSequencer(kPhase, kPeriod, 0.1f);
    ASSERT_NE(sequencer, nullptr);
    // The handle is opaque at the interface; the cast reaches the start, next and jitter fields.
    auto* s = static_cast<ZoThreadDriver::tSequencer*>(sequencer);
    EXPECT_EQ(s->jitter.load(), 1 * kMs);

    // The clock is read on both sides of SequencerStart because the start depends on when the call
    // reads its own clock.
    int64_t const before = NowNs();
    ZoThreadDriver::SequencerStart(sequencer);
    int64_t const after = NowNs();
    // Integer ceiling to a multiple of the period: with before = 123,456,789 ns and period
    // 10,000,000, (before + 9,999,999) / 10,000,000 = 13, times the period is 130,000,000, so
    // start lies at 133,000,000 with the 3 ms phase.
    int64_t const ceilingBefore = (before + kPeriod - 1) / kPeriod * kPeriod;
    int64_t const ceilingAfter = (after + kPeriod - 1) / kPeriod * kPeriod;
    EXPECT_GE(s->start, ceilingBefore + kPhase);
    EXPECT_LE(s->start, ceilingAfter + kPhase);
    // Holds because the phase is below the period and start sits on a grid point plus that phase.
    EXPECT_EQ(s->start % kPeriod, kPhase);
    // The first release is one period after start, not start itself.
    EXPECT_EQ(s->next, s->start + kPeriod);
    ZoThreadDriver::DestroySequencer(sequencer);
}

TEST(ZoThreadSequencer, SkipsMissedPeriodsInsteadOfRunningThemLate) {
    constexpr long kPeriod = 10 * kMs;
    // Phase 0 and no jitter adjustment, so releases fall on exact multiples of 10 ms.
    void* sequencer = ZoThreadDriver::CreateSequencer(0, kPeriod, 0.0f);
    auto* s = static_cast<ZoThreadDriver::tSequencer*>(sequencer);
    ZoThreadDriver::SequencerStart(sequencer);

    // Consumes the first release so the overrun below begins just after a grid point.
    ZoThreadDriver::SequencerWaitNextCycle(sequencer);
    usleep(35000);  // a pass that overruns three periods and a half
    // The returned value counts the releases passed over; after 35 ms at least two full releases
    // lie behind, the exact count depending on where the first wait returned.
    int const skipped = ZoThreadDriver::SequencerWaitNextCycle(sequencer);
    int64_t const now = NowNs();
    EXPECT_GE(skipped, 2);
    // The release to come lies ahead, at most one period away, on the grid.
    EXPECT_GE(s->next, now);
    EXPECT_LE(s->next - now, kPeriod);
    // With phase 0 a grid point is a multiple of the period.
    EXPECT_EQ(s->next % kPeriod, 0);
    ZoThreadDriver::DestroySequencer(sequencer);
}

TEST(ZoThreadSequencer, RefusesPeriodsWithoutAGrid) {
    // Zero and negative periods give no handle at all.
    EXPECT_EQ(ZoThreadDriver::CreateSequencer(0, 0, 0.0f), nullptr);
    EXPECT_EQ(ZoThreadDriver::CreateSequencer(0, -5, 0.0f), nullptr);
    // Destroying a null handle is accepted.
    ZoThreadDriver::DestroySequencer(nullptr);

    FnThread thread([] { return true; });
    // Scheduling with a zero period fails and must not leave a thread behind.
    EXPECT_FALSE(thread.ScheduleMs(0, 0, 0.0f));
    EXPECT_FALSE(thread.IsRunning());
}

// ---------------------------------------------------------------------------------------------
// Periodic threads

TEST(ZoThread, ScheduledPassesFollowTheGrid) {
    constexpr int64_t kPeriod = 10 * kMs;
    PassLog log;
    // Ends itself after the 20th pass, since Record then returns false.
    FnThread thread([&] { return log.Record(20); });
    int64_t const started = NowNs();
    // Phase 0 ms, period 10 ms, no jitter adjustment.
    ASSERT_TRUE(thread.ScheduleMs(0, 10, 0.0f));
    // IsStopped turns true once the body has returned false; Stop then joins the thread.
    WaitUntil([&] { return thread.IsStopped(); });
    ASSERT_TRUE(thread.Stop(100));

    std::vector<int64_t> const times = log.Snapshot();
    ASSERT_EQ(times.size(), 20u);
    // No pass before one full period after the first grid point at or after the start.
    int64_t const firstRelease = (started + kPeriod - 1) / kPeriod * kPeriod + kPeriod;
    EXPECT_GE(times.front(), firstRelease);
    // Passes come at grid points: most within a few milliseconds after one (passes at random
    // times would do so in less than a third of the cases).
    EXPECT_GE(CountBelow(Lateness(times, 0, kPeriod), 3 * kMs), times.size() / 2);
    // 19 periods from the first to the last pass, less a late first pass, plus skipped ones.
    EXPECT_GE(times.back() - times.front(), 17 * kPeriod);
    // The upper bound leaves room for releases skipped under load: 19 intervals stretched to 30
    // periods allow about 11 missed ones.
    EXPECT_LE(times.back() - times.front(), 30 * kPeriod);
}

TEST(ZoThread, PhaseShiftsTheGridAndTheSpinReleasesOnTime) {
    constexpr int64_t kPeriod = 10 * kMs;
    constexpr int64_t kPhase = 3 * kMs;
    PassLog log;
    FnThread thread([&] { return log.Record(20); });
    // Phase 3 ms, period 10 ms and a jitter adjustment of 0.1, that is the 1 ms early wake the
    // sequencer test showed.
    ASSERT_TRUE(thread.ScheduleMs(3, 10, 0.1f));
    WaitUntil([&] { return thread.IsStopped(); });
    thread.Stop(100);

    // Lateness is taken against the 3 ms phase, so a pass right on its release scores near zero.
    std::vector<int64_t> const late = Lateness(log.Snapshot(), kPhase, kPeriod);
    ASSERT_EQ(late.size(), 20u);
    // Waking 1 ms early and spinning up to the release: most passes start right after their
    // release, 3 ms past each 10 ms boundary.
    EXPECT_GE(CountBelow(late, 3 * kMs), late.size() / 2);
}

TEST(ZoThread, OverrunIsFollowedByNoBurstOfLatePasses) {
    PassLog log;
    std::atomic<int64_t> longPassEnd{0};
    FnThread thread([&] {
        // Recorded first, so the snapshot size below counts this pass.
        bool const more = log.Record(12);
        // Only the third pass sleeps; Snapshot takes the lock again, which is free because Record
        // has already released it.
        if (log.Snapshot().size() == 3) {
            usleep(45000);  // four releases missed
            // Atomic because it is written in the worker and read by the test thread after the
            // stop.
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
    // ScheduleUs takes microseconds: 2000 us is a 2 ms period.
    ASSERT_TRUE(thread.ScheduleUs(0, 2000, 0.0f));
    // Applied to a running schedule; the test only shows that this and the following Stop
    // complete.
    thread.SetJitterAdj(0.25f);
    thread.Stop(100);
    EXPECT_FALSE(thread.IsRunning());
}

// ---------------------------------------------------------------------------------------------
// Free-running threads and their lifecycle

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
        // inside counts bodies running at this moment; a value above 1 would mean the two threads
        // overlapped.
        int const now = ++inside;
        int seen = maxInside.load();
        // Raises maxInside to now unless it already holds as much; a failed compare_exchange_weak
        // reloads seen, and the loop ends once the stored value is at least now.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        // Keeps each pass long enough for an overlap to be noticed.
        usleep(200);
        --inside;
        return true;
    });
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return threadsSeen.load() >= 1; });
    // A second Run on the same object while the first thread is still looping.
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return threadsSeen.load() >= 2; });
    EXPECT_TRUE(thread.Stop(100));
    // Two distinct threads ran the body, and maxInside of 1 shows they never ran it at once, so
    // the first was joined before the second began.
    EXPECT_EQ(threadsSeen.load(), 2);
    EXPECT_EQ(maxInside.load(), 1);
}

TEST(ZoThread, StopOnAnIdleObjectReturnsAtOnce) {
    FnThread thread([] { return true; });
    int64_t const start = NowNs();
    // No thread exists, so Stop and Cancel succeed without waiting, far under the 100000 passed
    // here.
    EXPECT_TRUE(thread.Stop(100000));
    EXPECT_TRUE(thread.Cancel());
    EXPECT_LT(NowNs() - start, 1000 * kMs);
    // An idle object holds a default-constructed handle.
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
    // While running the object holds a real handle.
    EXPECT_NE(thread.GetHandle(), pthread_t{});
    EXPECT_TRUE(thread.Stop(100));
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(thread.IsStopped());
    int const after = passes.load();
    // After Stop no further pass may increment the counter within 5 ms.
    usleep(5000);
    EXPECT_EQ(passes.load(), after);
}

TEST(ZoThread, BodyEndingByItselfStaysRunningUntilJoined) {
    // Returns false on its first pass.
    FnThread thread([] { return false; });
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return thread.IsStopped(); });
    EXPECT_TRUE(thread.IsStopped());
    // IsStopped reports the loop's end while IsRunning stays true until Stop joins the finished
    // thread.
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(thread.Stop(100));
    EXPECT_FALSE(thread.IsRunning());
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
    // Cancel must end the thread inside sleep rather than after 60 s; the 5 s bound shows it did
    // not wait for the body.
    EXPECT_TRUE(thread.Cancel());
    EXPECT_LT(NowNs() - start, 5000 * kMs);
    EXPECT_FALSE(thread.IsRunning());
    // Cancel leaves the object idle, like Stop.
    EXPECT_EQ(thread.GetHandle(), pthread_t{});
}

TEST(ZoThread, NameIsCutToFifteenCharactersAndAffinityPins) {
    // 27 characters, longer than the 15 a Linux thread name can hold before its terminating NUL.
    char const* const longName = "sequencer-thread-number-one";
    std::string seenName;
    std::atomic<int> seenCpu{-2};
    std::atomic<bool> done{false};
    FnThread thread([&] {
        char name[32] = {};
        // Read from inside the thread, so it sees the name and processor actually applied.
        pthread_getname_np(pthread_self(), name, sizeof name);
        seenName = name;
        seenCpu = sched_getcpu();
        done = true;
        return false;
    });
    // Pin to the highest processor this process may use.
    cpu_set_t allowed;
    // Process id 0 reads this process's allowed set.
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = ZoThread::GetCPUCount() - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
    // Name and affinity are set before Run and take effect in the thread it creates.
    thread.SetNamePtr(longName);
    thread.SetAffinity(cpu);
    ASSERT_TRUE(thread.Run());
    WaitUntil([&] { return done.load(); });
    thread.Stop(100);
    EXPECT_EQ(seenName, std::string(longName, 15));
    EXPECT_EQ(seenCpu.load(), cpu);
    // GetThreadParam reports back the processor it was given.
    EXPECT_EQ(thread.GetThreadParam().cpu, cpu);
}

TEST(ZoThread, PriorityIsClampedToThePolicyRangeAndWrittenBack) {
    FnThread thread([] { return false; });
    thread.SetPriority(99);
    // Under SCHED_OTHER the only priority is 0, so 99 is clamped down to it.
    thread.SetThreadScheduler(ZoThreadDriver::eSchedOther);
    ASSERT_TRUE(thread.Run());
    // Run wrote the clamped value back into the object's parameters.
    EXPECT_EQ(thread.GetThreadParam().priority, 0);
    thread.Stop(100);

    // The clamp happens before creation, whether or not the system grants SCHED_FIFO.
    ZoThreadDriver::tThreadParam param{500, 0, ZoThreadDriver::eSchedFifo, -1, nullptr};
    pthread_t handle{};
    bool created = ZoThreadDriver::Create(
        handle, [](void*) -> void* { return nullptr; }, nullptr, param);
    // Checked whether or not Create succeeded, since the write-back comes first.
    EXPECT_EQ(param.priority, sched_get_priority_max(SCHED_FIFO));
    // Only a created thread has a handle to destroy.
    if (created) ZoThreadDriver::Destroy(handle);

    // -7 is below the SCHED_RR minimum, so it is raised to that minimum.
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
    // SCHED_FIFO needs privileges the test may lack, so both outcomes are accepted.
    thread.SetThreadScheduler(ZoThreadDriver::eSchedFifo);
    thread.SetPriority(1);
    if (thread.Run()) {
        WaitUntil([&] { return thread.IsStopped(); });
        // When granted, the body ran exactly once, since it returns false.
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
    // Run for both values of the flag passed to CreateMutex.
    for (bool inheritance : {false, true}) {
        pthread_mutex_t* mutex = ZoThread::CreateMutex({inheritance});
        ASSERT_NE(mutex, nullptr);
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        // Holds the mutex from another thread until release is set, so the try-lock below meets a
        // lock owned elsewhere.
        std::thread holder([&] {
            EXPECT_EQ(ZoThread::LockMutex(mutex), 0);
            held = true;
            while (!release) usleep(100);
            EXPECT_EQ(ZoThread::UnlockMutex(mutex), 0);
        });
        while (!held) usleep(100);
        // AsyncLockMutex does not wait: false while the holder owns the mutex.
        EXPECT_FALSE(ZoThread::AsyncLockMutex(mutex));
        release = true;
        holder.join();
        // After the holder has unlocked and been joined, the same call takes the mutex.
        EXPECT_TRUE(ZoThread::AsyncLockMutex(mutex));
        EXPECT_EQ(ZoThread::UnlockMutex(mutex), 0);
        ZoThread::DestroyMutex(mutex);
    }
    // A null mutex is accepted by DestroyMutex.
    ZoThread::DestroyMutex(nullptr);
}

TEST(ZoThreadSemaphore, CountsAndWaits) {
    // Initial count 2.
    sem_t* semaphore = ZoThread::CreateSemaphore(false, 2);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(ZoThread::GetSemaphoreCount(semaphore), 2);
    EXPECT_EQ(ZoThread::LockSemaphore(semaphore), 0);
    // The second unit is taken without waiting, leaving the count at 0.
    EXPECT_TRUE(ZoThread::AsyncLockSemaphore(semaphore, 0));
    EXPECT_EQ(ZoThread::GetSemaphoreCount(semaphore), 0);

    int64_t start = NowNs();
    // A time-out of 0 fails at once on an empty semaphore.
    EXPECT_FALSE(ZoThread::AsyncLockSemaphore(semaphore, 0));
    EXPECT_LT(NowNs() - start, 100 * kMs);

    start = NowNs();
    // The time-out is in microseconds: 200000 waits about 200 ms, so the wait must last at least
    // 199 ms.
    EXPECT_FALSE(ZoThread::AsyncLockSemaphore(semaphore, 200000));
    int64_t const waited = NowNs() - start;
    EXPECT_GE(waited, 199 * kMs);
    EXPECT_LT(waited, 2000 * kMs);

    // Posts after 20 ms, well inside the 5 s (5000000 us) wait below, which must then succeed
    // early.
    std::thread poster([&] {
        usleep(20000);
        ZoThread::UnlockSemaphore(semaphore);
    });
    start = NowNs();
    EXPECT_TRUE(ZoThread::AsyncLockSemaphore(semaphore, 5000000));
    EXPECT_LT(NowNs() - start, 4000 * kMs);
    poster.join();
    ZoThread::DestroySemaphore(semaphore);

    // A negative initial count gives no semaphore.
    EXPECT_EQ(ZoThread::CreateSemaphore(false, -1), nullptr);
}

TEST(ZoThreadScheduling, RefusedProcessSchedulingPrintsTheMessage) {
    // SCHED_OTHER takes priority 0 only: the call is refused, reported and survived.
    ::testing::internal::CaptureStderr();
    ZoThread::SetProcessScheduling(ZoThreadDriver::eSchedOther, 5);
    std::string const text = ::testing::internal::GetCapturedStderr();
    // rfind from position 0 checks that the text starts with the prefix, whatever follows it.
    EXPECT_EQ(text.rfind("sched_setscheduler failed: ", 0), 0u) << text;

    EXPECT_GE(ZoThread::GetCPUCount(), 1);
    // Only shows that the call returns.
    ZoThread::ZaosYield();
}

}  // namespace

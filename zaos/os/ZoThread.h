// ZoThread: a thread object over POSIX threads, plus mutexes, counting semaphores and
// scheduling helpers.
//
// A derived class supplies Process(), one pass of its work. Run() calls it again and again as
// fast as it returns; the Schedule forms call it once per period on a grid of the monotonic
// clock (first pass one period after the first grid point at or after the start, shifted by the
// phase; missed periods are skipped, never run late in a burst). Process() returning false ends
// the thread; the object stays "running" until Stop, Cancel, a restart or the destructor joins.
//
// ZoThreadDriver holds the static operations underneath (creation, the periodic sequencer,
// mutexes, semaphores, process scheduling); ZoThread repeats the mutex, semaphore and scheduling
// ones so that users need one class.
//
// Times: Schedule phases and periods in their unit (ms, us, ns), Stop in milliseconds,
// semaphore waits in microseconds; the sequencer works in nanoseconds.
// Thread rules: a ZoThread is driven by its owning thread; only the running and stopped flags are
// shared with the body (atomics). A derived class stops its thread in its own destructor: the body
// cannot run once the derived part is gone.
// Errors: creation failure returns false and leaves the object idle (no handle to join); a
// schedule with a period of 0 or less, or a phase or period beyond
// ZoThreadDriver::kMaxSpanNs in nanoseconds, is refused (false, idle). SCHED_FIFO/SCHED_RR may be
// refused to a process without the privilege, and an affinity to a processor that does not
// exist or lies outside the process's cpuset is refused: both are creation failures.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

class ZoThreadDriver {
public:
    enum eSchedulingType {
        eSchedInherit = 0,     // leave the creating thread's policy
        eSchedFifo = 1,        // SCHED_FIFO
        eSchedRoundRobin = 2,  // SCHED_RR
        eSchedOther = 3,       // SCHED_OTHER
        eSchedOther2 = 4,      // SCHED_OTHER as well
    };

    struct tThreadParam {
        int priority;
        uint32_t stackSize;  // bytes; 0 = the default, raised to PTHREAD_STACK_MIN
        eSchedulingType schedulingType;
        int cpu;           // -1 (or below): no affinity; else the one processor, which must exist
        char const* name;  // null: no name; cut to 15 characters
    };

    struct tMutexParam {
        bool priorityInheritance;
    };

    // Periodic sequencer state, nanoseconds on the monotonic clock. Users hold it as void*.
    struct tSequencer {
        int64_t start;  // grid point from which the schedule runs
        int64_t phase;
        int64_t next;  // next release time
        int64_t period;
        // Wake this much early and spin up to the release, 0..period; may change while the
        // thread runs.
        std::atomic<int64_t> jitter;
        // The sleep between passes waits on this condition and the spin up to a release reads
        // `stopping`, so SequencerStop ends either at once.
        pthread_mutex_t lock;
        pthread_cond_t wake;         // on the monotonic clock
        std::atomic<bool> stopping;  // set under lock, for the sleep's sake
    };

    // Creates the thread with the policy of param.schedulingType. The priority is clamped into the
    // policy's range and written back into param. True when the thread was created.
    static bool Create(pthread_t& thread, void* (*start)(void*), void* arg, tThreadParam& param);
    static void* ThreadEntry(void* arg);
    static void Destroy(pthread_t& thread);  // joins
    static void Cancel(pthread_t& thread);   // cancels and joins

    // Longest phase (either sign) and period a sequencer takes, in nanoseconds (some 73 years):
    // every release time then fits the clock's 64 bits.
    static constexpr int64_t kMaxSpanNs = INT64_MAX / 4;

    // Null when period <= 0 (no grid exists) or phase or period lies beyond kMaxSpanNs.
    // jitterAdj as for ZoThread::ScheduleNs.
    static void* CreateSequencer(long phase, long period, float jitterAdj);
    static void DestroySequencer(void* sequencer);
    static void SequencerStart(void* sequencer);
    // Sleeps up to the next wake point and advances the release, in one step past every
    // period missed; returns the periods skipped (INT_MAX when more).
    static int SequencerWaitNextCycle(void* sequencer);
    // Spins up to the release that SequencerWaitNextCycle slept toward (whatever the margin is
    // now: a pass never starts before its release), or until a stop. SequencerWaitNextCycle
    // sleeps whenever its wake point (the release less the margin) lies ahead.
    static void SequencerSpinWaste(void* sequencer);
    static void SequencerSetJitterAdj(void* sequencer, float adj);
    // Wakes a thread sleeping in SequencerWaitNextCycle or spinning in SequencerSpinWaste; later
    // waits return at once.
    static void SequencerStop(void* sequencer);

    static pthread_mutex_t* CreateMutex(tMutexParam const& param);
    static void DestroyMutex(pthread_mutex_t* mutex);
    static int LockMutex(pthread_mutex_t* mutex);        // pthread result, 0 = success
    static int UnlockMutex(pthread_mutex_t* mutex);      // pthread result, 0 = success
    static bool AsyncLockMutex(pthread_mutex_t* mutex);  // one try; true when taken

    static sem_t* CreateSemaphore(bool shared, int value);  // null on failure
    static void DestroySemaphore(sem_t* semaphore);
    static int LockSemaphore(sem_t* semaphore);
    static int UnlockSemaphore(sem_t* semaphore);
    static int GetSemaphoreCount(sem_t* semaphore);
    // timeoutUs 0: one try; otherwise waits at most timeoutUs. A time-out too long to be a point
    // on the monotonic clock (ULONG_MAX, the largest value, among them) waits for ever. True when
    // a unit was taken.
    static bool AsyncLockSemaphore(sem_t* semaphore, unsigned long timeoutUs);

    // Policy of the calling process: 1 FIFO, 3/4 OTHER, anything else RR. Prints
    // "sched_setscheduler failed" (perror) on failure and continues.
    static void SetProcessScheduling(eSchedulingType type, int priority);
    static int GetCPUCount();
    static void ZaosYield();
    static void SuspendScheduling() {}
    static void ResumeScheduling() {}
    static void Notify(pthread_t) {}
    static void WaitNotification(unsigned long) {}
};

class ZoThread {
public:
    using eSchedulingType = ZoThreadDriver::eSchedulingType;

    ZoThread();
    virtual ~ZoThread();
    // One pass of the thread's work; false ends the thread.
    virtual bool Process() = 0;

    ZoThread(ZoThread const&) = delete;
    ZoThread& operator=(ZoThread const&) = delete;

    // Stops a running thread (as Stop), then starts the free-running body. Run and
    // Schedule* called from the body itself are refused (false) and its run goes on: a restart
    // joins the body, which cannot wait for itself.
    bool Run();
    // Stop a running thread (as Stop), then start the periodic body. jitterAdj is the
    // fraction of the period spent spinning before each release, 0 to 1: a larger one counts as
    // 1 (spin the whole period), a smaller one or one that is not a number as 0 (no spin).
    bool ScheduleMs(long phase, long period, float jitterAdj);
    bool ScheduleUs(long phase, long period, float jitterAdj);
    bool ScheduleNs(long phase, long period, float jitterAdj);
    // Asks the body to end (a scheduled body asleep between passes, or spinning up to a release,
    // stops waiting at once), then joins it: the owner blocks (never spins) until the body's
    // pass has ended, so a body of lower priority on the same processor can finish it. The join
    // waits for the body whatever timeoutMs says (kept for callers). Called from the body
    // itself (its Process), it only asks and returns at once: the body ends after that pass,
    // and the owner's next call (Stop, Cancel, Run, Schedule*) or the destructor joins it.
    // Always true.
    bool Stop(unsigned long timeoutMs);
    // Cancels the thread (pthread_cancel) and joins it; a scheduled body waiting for its release
    // (asleep or spinning) stops waiting at once, as on Stop. From the body itself, as Stop.
    // Always true.
    bool Cancel();

    // Changes the running schedule's jitterAdj (clamped as for Schedule*); nothing without one.
    void SetJitterAdj(float adj);
    // Settings taking effect at the next Run or Schedule.
    void SetAffinity(int cpu) { m_nAffinity = cpu; }
    void SetPriority(int priority) { m_nPriority = priority; }
    void SetStackSize(unsigned size) { m_nStackSize = size; }
    void SetThreadScheduler(eSchedulingType type) { m_eSchedulingType = type; }
    // Not copied: the text must stay valid until the thread has been started.
    void SetNamePtr(char const* name) { m_pName = name; }
    void SetStopped(bool stopped) { m_bStopped.store(stopped); }

    bool IsRunning() const { return m_bRunning.load(); }
    bool IsStopped() const { return m_bStopped.load(); }
    pthread_t GetHandle() const { return m_Thread; }
    // The parameters of the last start, priority as clamped by the creation.
    ZoThreadDriver::tThreadParam const& GetThreadParam() const { return m_Param; }

    // The driver's mutex, semaphore and scheduling operations.
    static pthread_mutex_t* CreateMutex(ZoThreadDriver::tMutexParam param) {
        return ZoThreadDriver::CreateMutex(param);
    }
    static void DestroyMutex(pthread_mutex_t* mutex) {
        if (mutex != nullptr) ZoThreadDriver::DestroyMutex(mutex);
    }
    static int LockMutex(pthread_mutex_t* mutex) { return ZoThreadDriver::LockMutex(mutex); }
    static int UnlockMutex(pthread_mutex_t* mutex) { return ZoThreadDriver::UnlockMutex(mutex); }
    static bool AsyncLockMutex(pthread_mutex_t* mutex) {
        return ZoThreadDriver::AsyncLockMutex(mutex);
    }
    static sem_t* CreateSemaphore(bool shared, int value) {
        return ZoThreadDriver::CreateSemaphore(shared, value);
    }
    static void DestroySemaphore(sem_t* semaphore) { ZoThreadDriver::DestroySemaphore(semaphore); }
    static int LockSemaphore(sem_t* semaphore) { return ZoThreadDriver::LockSemaphore(semaphore); }
    static int UnlockSemaphore(sem_t* semaphore) {
        return ZoThreadDriver::UnlockSemaphore(semaphore);
    }
    static int GetSemaphoreCount(sem_t* semaphore) {
        return ZoThreadDriver::GetSemaphoreCount(semaphore);
    }
    static bool AsyncLockSemaphore(sem_t* semaphore, unsigned long timeoutUs) {
        return ZoThreadDriver::AsyncLockSemaphore(semaphore, timeoutUs);
    }
    static void SetProcessScheduling(eSchedulingType type, int priority) {
        ZoThreadDriver::SetProcessScheduling(type, priority);
    }
    static int GetCPUCount() { return ZoThreadDriver::GetCPUCount(); }
    static void ZaosYield() { ZoThreadDriver::ZaosYield(); }
    static void SuspendScheduling() {}
    static void ResumeScheduling() {}

private:
    static constexpr unsigned long kRestartWaitMs = 2000;

    bool Schedule(long phase, long period, int64_t nsPerUnit, float jitterAdj);
    bool Start(void* (*body)(void*));
    void Join();
    static void* FreeRunning(void* self);
    static void* Scheduled(void* self);

    ZoThreadDriver::tThreadParam m_Param;
    pthread_t m_Thread;
    bool m_bJoinable;  // m_Thread is a thread that still has to be joined
    std::atomic<bool> m_bRunning;
    std::atomic<bool> m_bStopped;
    void* m_pSequencer;
    int m_nPriority;
    unsigned m_nStackSize;
    eSchedulingType m_eSchedulingType;
    int m_nAffinity;
    int64_t m_nPhase;
    int64_t m_nPeriod;
    char const* m_pName;
};

#include "zaos/os/ZoThread.h"

#include "zaos/os/ZoDelay.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Phase and period in nanoseconds; false when the value does not fit.
bool ToNs(long value, int64_t nsPerUnit, int64_t& ns) {
    return !__builtin_mul_overflow(static_cast<int64_t>(value), nsPerUnit, &ns);
}

// -1 when the type leaves the attributes alone.
int PolicyOf(ZoThreadDriver::eSchedulingType type) {
    switch (type) {
        case ZoThreadDriver::eSchedFifo:
            return SCHED_FIFO;
        case ZoThreadDriver::eSchedRoundRobin:
            return SCHED_RR;
        case ZoThreadDriver::eSchedOther:
        case ZoThreadDriver::eSchedOther2:
            return SCHED_OTHER;
        default:
            return -1;
    }
}

int64_t Now() {
    return static_cast<int64_t>(ZoDelay::GetTickNs());
}

ZoThreadDriver::tSequencer* AsSequencer(void* sequencer) {
    return static_cast<ZoThreadDriver::tSequencer*>(sequencer);
}

// The jitter margin: a single-precision product, truncated toward zero. The fraction is clamped
// to 0..1 (not a number: 0) first, so the margin stays within the period and every later
// subtraction from a release stays in range.
int64_t JitterOf(float adj, int64_t period) {
    if (!(adj > 0.0f)) return 0;  // also NaN
    if (adj >= 1.0f) return period;
    // The float of a period may round up past it: the product is bounded again.
    return std::min(period, static_cast<int64_t>(adj * static_cast<float>(period)));
}

// What a new thread applies to itself before it runs the caller's routine.
struct Launch {
    void* (*start)(void*);
    void* arg;
    char name[16];  // empty: no name

    // No object of its own on the stack: a cancelled body unwinds past this frame without
    // running its end, which would leave an object's sanitizer guards behind on the stack that
    // the thread's last steps reuse.
    static void* Entry(void* self) {
        auto* launch = static_cast<Launch*>(self);
        if (launch->name[0] != '\0') pthread_setname_np(pthread_self(), launch->name);
        void* (*const start)(void*) = launch->start;
        void* const arg = launch->arg;
        delete launch;
        return start(arg);
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Threads

bool ZoThreadDriver::Create(pthread_t& thread, void* (*start)(void*), void* arg,
                            tThreadParam& param) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    int const policy = PolicyOf(param.schedulingType);
    if (policy >= 0) {
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, policy);
    }
    int attrPolicy = SCHED_OTHER;
    pthread_attr_getschedpolicy(&attr, &attrPolicy);
    param.priority = std::clamp(param.priority, sched_get_priority_min(attrPolicy),
                                sched_get_priority_max(attrPolicy));
    sched_param schedParam{};
    schedParam.sched_priority = param.priority;
    pthread_attr_setschedparam(&attr, &schedParam);
    // 0 keeps the default (RLIMIT_STACK, usually 8 MiB); with locked memory every page of a
    // stack stays resident, so a thread that needs little should say so.
    if (param.stackSize != 0) {
        size_t const size = std::max<size_t>(param.stackSize, PTHREAD_STACK_MIN);
        if (pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
    }

    // Pinned from its creation: a processor that does not exist or lies outside the process's
    // cpuset fails the creation (the kernel refuses the set) instead of leaving it unpinned.
    if (param.cpu >= 0) {
        if (param.cpu >= CPU_SETSIZE) {
            pthread_attr_destroy(&attr);
            return false;
        }
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(param.cpu, &cpus);
        if (pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus) != 0) {
            pthread_attr_destroy(&attr);
            return false;
        }
    }

    // The new thread names itself before it runs the caller's routine, so the name holds from
    // its first pass on.
    auto* launch = new Launch{start, arg, {}};
    if (param.name != nullptr) {
        // The kernel keeps 15 characters; a longer name would be refused whole.
        std::strncpy(launch->name, param.name, sizeof launch->name - 1);
    }
    pthread_t created{};
    bool const ok = pthread_create(&created, &attr, &Launch::Entry, launch) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
        delete launch;
        return false;
    }
    thread = created;
    return true;
}

void* ZoThreadDriver::ThreadEntry(void*) {
    return nullptr;
}

void ZoThreadDriver::Destroy(pthread_t& thread) {
    pthread_join(thread, nullptr);
}

void ZoThreadDriver::Cancel(pthread_t& thread) {
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Sequencer

void* ZoThreadDriver::CreateSequencer(long phase, long period, float jitterAdj) {
    // Within the bound, the grid point, the phase and a period added to the clock's reading
    // (under 2^62 ns for 146 years of uptime) stay within 64 bits.
    if (period <= 0 || period > kMaxSpanNs || phase > kMaxSpanNs || phase < -kMaxSpanNs) {
        return nullptr;
    }
    auto* sequencer = new tSequencer;
    sequencer->start = phase;
    sequencer->phase = phase;
    sequencer->next = phase;
    sequencer->period = period;
    sequencer->jitter.store(JitterOf(jitterAdj, period));
    pthread_mutex_init(&sequencer->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&sequencer->wake, &attr);
    pthread_condattr_destroy(&attr);
    sequencer->stopping.store(false);
    return sequencer;
}

void ZoThreadDriver::DestroySequencer(void* sequencer) {
    tSequencer* s = AsSequencer(sequencer);
    if (s == nullptr) return;
    pthread_cond_destroy(&s->wake);
    pthread_mutex_destroy(&s->lock);
    delete s;
}

namespace {

// Sleeps until `wake` on the monotonic clock or until the sequencer is stopped.
void SleepUntil(ZoThreadDriver::tSequencer* s, int64_t wake) {
    timespec at{};
    at.tv_sec = static_cast<time_t>(wake / kNsPerSecond);
    at.tv_nsec = static_cast<long>(wake % kNsPerSecond);
    // Not a cancellation point: a cancelled thread would end holding the lock that the join
    // then destroys. Cancel stops the sequencer first, which ends this wait at once.
    int cancelState = PTHREAD_CANCEL_ENABLE;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_mutex_lock(&s->lock);
    while (!s->stopping.load() && Now() < wake) {
        if (pthread_cond_timedwait(&s->wake, &s->lock, &at) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&s->lock);
    pthread_setcancelstate(cancelState, nullptr);
}

}  // namespace

void ZoThreadDriver::SequencerStart(void* sequencer) {
    tSequencer* s = AsSequencer(sequencer);
    if (s == nullptr) return;
    int64_t const now = Now();
    int64_t const ceiling = (now + s->period - 1) / s->period * s->period;
    s->start = ceiling + s->phase;
    s->next = s->start + s->period;
}

int ZoThreadDriver::SequencerWaitNextCycle(void* sequencer) {
    tSequencer* s = AsSequencer(sequencer);
    if (s == nullptr) return 0;
    int64_t const jitter = s->jitter.load();
    int64_t const wake = s->next - jitter;
    // Asleep up to the spin point whenever it lies ahead, however large the margin: only the
    // last `jitter` ns before the release are spun.
    if (wake > Now()) SleepUntil(s, wake);
    s->next += s->period;
    // The first grid point at or after now, in one step however far behind the grid the pass
    // ran (a loop here would run a period at a time, deaf to a stop).
    int64_t const now = Now();
    if (now <= s->next) return 0;
    int64_t const behind = (now - s->next + s->period - 1) / s->period;
    s->next += behind * s->period;
    return behind > INT_MAX ? INT_MAX : static_cast<int>(behind);
}

void ZoThreadDriver::SequencerSpinWaste(void* sequencer) {
    tSequencer* s = AsSequencer(sequencer);
    if (s == nullptr) return;
    // Up to the release whatever the margin is now: one lowered during the sleep (the thread
    // woke early to spin) must not start the pass early.
    int64_t const release = s->next - s->period;
    while (!s->stopping.load(std::memory_order_relaxed) && Now() < release) {
    }
}

void ZoThreadDriver::SequencerSetJitterAdj(void* sequencer, float adj) {
    tSequencer* s = AsSequencer(sequencer);
    if (s != nullptr) s->jitter.store(JitterOf(adj, s->period));
}

void ZoThreadDriver::SequencerStop(void* sequencer) {
    tSequencer* s = AsSequencer(sequencer);
    if (s == nullptr) return;
    pthread_mutex_lock(&s->lock);
    s->stopping.store(true);
    pthread_cond_broadcast(&s->wake);
    pthread_mutex_unlock(&s->lock);
}

// ---------------------------------------------------------------------------------------------
// Mutexes and semaphores

pthread_mutex_t* ZoThreadDriver::CreateMutex(tMutexParam const& param) {
    auto* mutex = new pthread_mutex_t;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if (param.priorityInheritance) pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return mutex;
}

void ZoThreadDriver::DestroyMutex(pthread_mutex_t* mutex) {
    pthread_mutex_destroy(mutex);
    delete mutex;
}

int ZoThreadDriver::LockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_lock(mutex);
}

int ZoThreadDriver::UnlockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_unlock(mutex);
}

bool ZoThreadDriver::AsyncLockMutex(pthread_mutex_t* mutex) {
    return pthread_mutex_trylock(mutex) == 0;
}

sem_t* ZoThreadDriver::CreateSemaphore(bool shared, int value) {
    auto* semaphore = new sem_t;
    if (value < 0 || sem_init(semaphore, shared ? 1 : 0, static_cast<unsigned>(value)) != 0) {
        delete semaphore;
        return nullptr;
    }
    return semaphore;
}

void ZoThreadDriver::DestroySemaphore(sem_t* semaphore) {
    if (semaphore == nullptr) return;
    sem_destroy(semaphore);
    delete semaphore;
}

int ZoThreadDriver::LockSemaphore(sem_t* semaphore) {
    int result;
    do {
        result = sem_wait(semaphore);
    } while (result != 0 && errno == EINTR);
    return result;
}

int ZoThreadDriver::UnlockSemaphore(sem_t* semaphore) {
    return sem_post(semaphore);
}

int ZoThreadDriver::GetSemaphoreCount(sem_t* semaphore) {
    int value = 0;
    sem_getvalue(semaphore, &value);
    return value;
}

bool ZoThreadDriver::AsyncLockSemaphore(sem_t* semaphore, unsigned long timeoutUs) {
    if (timeoutUs == 0) return sem_trywait(semaphore) == 0;
    int64_t const now = Now();
    if (timeoutUs > static_cast<uint64_t>(INT64_MAX - now) / 1000) {
        return LockSemaphore(semaphore) == 0;
    }
    // Monotonic deadline: a change of the wall clock neither shortens nor stretches the wait.
    int64_t const deadline = now + static_cast<int64_t>(timeoutUs) * 1000;
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / kNsPerSecond);
    at.tv_nsec = static_cast<long>(deadline % kNsPerSecond);
    int result;
    do {
        result = sem_clockwait(semaphore, CLOCK_MONOTONIC, &at);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// ---------------------------------------------------------------------------------------------
// Process scheduling

void ZoThreadDriver::SetProcessScheduling(eSchedulingType type, int priority) {
    int policy = SCHED_RR;
    if (type == eSchedFifo) policy = SCHED_FIFO;
    if (type == eSchedOther || type == eSchedOther2) policy = SCHED_OTHER;
    sched_param param{};
    param.sched_priority = priority;
    if (sched_setscheduler(0, policy, &param) != 0) std::perror("sched_setscheduler failed");
}

int ZoThreadDriver::GetCPUCount() {
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

void ZoThreadDriver::ZaosYield() {
    sched_yield();
}

// ---------------------------------------------------------------------------------------------
// ZoThread

namespace {

// The ZoThread whose body runs on the calling thread; null on every other thread.
thread_local ZoThread const* tBodyOf = nullptr;

}  // namespace

ZoThread::ZoThread()
    : m_Param{8, 0, ZoThreadDriver::eSchedInherit, -1, nullptr},
      m_Thread{},
      m_bJoinable(false),
      m_bRunning(false),
      m_bStopped(false),
      m_pSequencer(nullptr),
      m_nPriority(0),
      m_nStackSize(0),
      m_eSchedulingType(ZoThreadDriver::eSchedInherit),
      m_nAffinity(-1),
      m_nPhase(0),
      m_nPeriod(0),
      m_pName(nullptr) {}

ZoThread::~ZoThread() {
    Stop(kRestartWaitMs);
}

bool ZoThread::Run() {
    if (tBodyOf == this) return false;  // a restart joins the body, which cannot wait for itself
    Stop(kRestartWaitMs);
    return Start(&ZoThread::FreeRunning);
}

bool ZoThread::ScheduleMs(long phase, long period, float jitterAdj) {
    return Schedule(phase, period, 1000000, jitterAdj);
}

bool ZoThread::ScheduleUs(long phase, long period, float jitterAdj) {
    return Schedule(phase, period, 1000, jitterAdj);
}

bool ZoThread::ScheduleNs(long phase, long period, float jitterAdj) {
    return Schedule(phase, period, 1, jitterAdj);
}

bool ZoThread::Schedule(long phase, long period, int64_t nsPerUnit, float jitterAdj) {
    if (tBodyOf == this) return false;  // as Run
    Stop(kRestartWaitMs);
    int64_t phaseNs = 0;
    int64_t periodNs = 0;
    if (!ToNs(phase, nsPerUnit, phaseNs) || !ToNs(period, nsPerUnit, periodNs)) return false;
    m_nPhase = phaseNs;
    m_nPeriod = periodNs;
    m_pSequencer = ZoThreadDriver::CreateSequencer(phaseNs, periodNs, jitterAdj);
    if (m_pSequencer == nullptr) return false;
    if (Start(&ZoThread::Scheduled)) return true;
    ZoThreadDriver::DestroySequencer(m_pSequencer);
    m_pSequencer = nullptr;
    return false;
}

bool ZoThread::Start(void* (*body)(void*)) {
    m_Param.cpu = m_nAffinity;
    m_Param.priority = m_nPriority;
    m_Param.schedulingType = m_eSchedulingType;
    m_Param.stackSize = m_nStackSize;
    m_Param.name = m_pName;
    m_bStopped.store(false);
    m_bRunning.store(true);
    m_bJoinable = ZoThreadDriver::Create(m_Thread, body, this, m_Param);
    if (!m_bJoinable) {
        // No thread exists: the object is idle again and nothing is ever joined.
        m_bRunning.store(false);
        m_Thread = pthread_t{};
    }
    return m_bJoinable;
}

void ZoThread::Join() {
    if (m_bJoinable) ZoThreadDriver::Destroy(m_Thread);
    m_bJoinable = false;
    m_Thread = pthread_t{};
    ZoThreadDriver::DestroySequencer(m_pSequencer);
    m_pSequencer = nullptr;
}

bool ZoThread::Stop(unsigned long timeoutMs) {
    if (tBodyOf == this) {
        // From the body itself: it cannot wait for itself. The body ends after this pass; the
        // owner's next call or the destructor joins it.
        m_bRunning.store(false);
        ZoThreadDriver::SequencerStop(m_pSequencer);
        return true;
    }
    if (!m_bRunning.load()) {
        Join();  // a body that stopped itself, or nothing to join
        return true;
    }
    m_bRunning.store(false);
    ZoThreadDriver::SequencerStop(m_pSequencer);
    // Blocked in the join, never spinning: a body of lower priority on the same processor gets
    // it to finish its pass. The join waits for the body whatever the time-out.
    (void)timeoutMs;
    Join();
    return true;
}

bool ZoThread::Cancel() {
    if (tBodyOf == this) return Stop(0);  // a thread does not cancel and join itself
    if (!m_bRunning.load()) {
        Join();  // a body that stopped itself, or nothing to join
        return true;
    }
    m_bRunning.store(false);
    // The spin up to a release has no cancellation point: it ends on the stop instead.
    ZoThreadDriver::SequencerStop(m_pSequencer);
    if (m_bJoinable) pthread_cancel(m_Thread);
    Join();
    return true;
}

void ZoThread::SetJitterAdj(float adj) {
    ZoThreadDriver::SequencerSetJitterAdj(m_pSequencer, adj);
}

void* ZoThread::FreeRunning(void* self) {
    auto* thread = static_cast<ZoThread*>(self);
    tBodyOf = thread;
    while (thread->m_bRunning.load() && thread->Process()) {
    }
    thread->m_bStopped.store(true);
    return nullptr;
}

void* ZoThread::Scheduled(void* self) {
    auto* thread = static_cast<ZoThread*>(self);
    tBodyOf = thread;
    void* sequencer = thread->m_pSequencer;
    ZoThreadDriver::SequencerStart(sequencer);
    while (thread->m_bRunning.load()) {
        ZoThreadDriver::SequencerWaitNextCycle(sequencer);
        ZoThreadDriver::SequencerSpinWaste(sequencer);
        // The wait may have lasted a period: a stop asked meanwhile takes effect before the pass.
        if (!thread->m_bRunning.load() || !thread->Process()) break;
    }
    thread->m_bStopped.store(true);
    return nullptr;
}

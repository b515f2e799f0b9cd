#include "zaos/os/ExtMain.h"

#include <linux/capability.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "zaos/os/ZoApp.h"
#include "zaos/os/ZoDelay.h"

namespace {

// Set by the stop signals, read afresh by the loop before every step and by the entry when a
// callback returns.
volatile sig_atomic_t ForceKill = 0;

// Made readable by the stop handlers so that the step's waits end whichever thread took the
// signal. One per process (a forked child makes its own): never closed, so a handler that runs
// after ExtMain returned never writes into a descriptor reused for something else.
std::atomic<int> StopEvent{-1};
std::atomic<pid_t> StopEventOwner{0};
// True on the thread that runs ExtMain's application.
thread_local bool tRunsSteps = false;

static_assert(std::atomic<int>::is_always_lock_free, "the stop handlers read it");

// This process's stop event; -1 in a process forked without executing a program, which holds its
// parent's descriptor: a stop of one of them must end no wait of the other.
int OwnStopEvent() {
    return StopEventOwner.load() == getpid() ? StopEvent.load() : -1;
}

void sigHandler(int, siginfo_t*, void*) {
    ForceKill = 1;
    int const fd = OwnStopEvent();
    if (fd < 0) return;
    int const saved = errno;
    uint64_t const one = 1;
    (void)!write(fd, &one, sizeof one);
    errno = saved;
}

// This process's stop event, emptied: a stop of an earlier ExtMain ends no wait of this one.
void PrepareStopEvent() {
    if (StopEventOwner.load() != getpid()) {
        StopEvent.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        StopEventOwner.store(getpid());
    }
    uint64_t count = 0;
    int const fd = StopEvent.load();
    if (fd >= 0) (void)!read(fd, &count, sizeof count);
}

// Marks the calling thread as the one whose waits a stop ends, for ExtMain's run.
struct StepThread {
    StepThread() { tRunsSteps = true; }
    ~StepThread() { tRunsSteps = false; }
    StepThread(StepThread const&) = delete;
    StepThread& operator=(StepThread const&) = delete;
};

// Installed as a plain handler (no SA_SIGINFO): only the signal number is
// meaningful.
void sigPlainHandler(int signal) {
    sigHandler(signal, nullptr, nullptr);
}

constexpr size_t kPathSize = 512;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGQUIT};

bool MayLockWithoutLimit() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_IPC_LOCK / 32].effective & (1u << (CAP_IPC_LOCK % 32))) != 0;
}

}  // namespace

bool ExtMainShouldLockMemory(bool unlimited, bool privileged) {
    return unlimited || privileged;
}

bool ExtMainLockMemory() {
    rlimit limit{};
    bool const unlimited =
        getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
    if (ExtMainShouldLockMemory(unlimited, MayLockWithoutLimit()) &&
        mlockall(MCL_CURRENT | MCL_FUTURE) == 0) {
        return true;
    }
    std::puts("ExtMain: memory not locked (needs CAP_IPC_LOCK or an unlimited RLIMIT_MEMLOCK)");
    std::fflush(stdout);
    return false;
}

bool ExtMainStopAsked() {
    return ForceKill != 0;
}

bool ExtMainStopEndsWaits() {
    // The waits of an application's Exit run their course: it brings the hardware down.
    return tRunsSteps && ForceKill != 0 && !ZoEntry::InExit();
}

int ExtMainPoll(pollfd* entries, nfds_t count, timespec const* timeout) {
    if (count > kExtMainPollEntries) {
        errno = EINVAL;
        return -1;
    }
    // The flag covers a stop taken before the wait; the event, one taken during it on any thread.
    if (ExtMainStopEndsWaits()) {
        errno = ECANCELED;
        return -1;
    }
    int const stop = tRunsSteps && !ZoEntry::InExit() ? OwnStopEvent() : -1;
    pollfd all[kExtMainPollEntries + 1];
    std::memcpy(all, entries, count * sizeof *entries);
    all[count] = {stop, POLLIN, 0};  // a negative descriptor is not watched
    int const ready = ppoll(all, count + 1, timeout, nullptr);
    if (all[count].revents != 0 || (ready < 0 && errno == EINTR && ExtMainStopEndsWaits())) {
        errno = ECANCELED;
        return -1;
    }
    if (ready < 0) return ready;
    for (nfds_t i = 0; i < count; ++i) entries[i].revents = all[i].revents;
    return ready;
}

int ExtMain(void* app, int argc, char** argv) {
    return ExtMain(static_cast<ZoApp*>(app), argc, argv);
}

int ExtMain(ZoApp* app, int argc, char** argv) {
    ForceKill = 0;
    PrepareStopEvent();

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sigPlainHandler;
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = 0;
    // An output whose reader has gone (the console's pipe, SIGPIPE) and a closed terminal
    // (SIGHUP) stop the program in order as SIGTERM does, instead of killing it part-way through
    // a step; the write itself fails with EPIPE.
    // A hang-up that the program was started with ignored stays ignored: that is what nohup
    // asks for, so that the device outlives the session that started it. Every other stop
    // signal stops it however it was started (a background job's ignored interrupt too).
    for (int signal : kStopSignals) {
        struct sigaction previous;
        if (signal == SIGHUP && sigaction(signal, nullptr, &previous) == 0 &&
            previous.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(signal, &action, nullptr);
    }
    // The mask is inherited from whatever started the program (a launcher thread that blocked
    // the stop signals): this thread takes them whatever it was, or only SIGKILL would stop it.
    pthread_sigmask(SIG_UNBLOCK, &action.sa_mask, nullptr);

    // A bounded lock limit would be used up by the first thread stacks and heap blocks, after
    // which thread creation and large allocations fail: lock only when nothing bounds it.
    ExtMainLockMemory();

    ZoDelay::Init();
    // Left however ExtMain is left, after the entry (declared later, so destroyed first).
    struct ClockExit {
        ~ClockExit() { ZoDelay::Exit(); }
    } const clockExit;

    StepThread const steps;
    ZoEntry entry(&ForceKill);  // the entry reads the same stop flag
    char path[kPathSize];
    if (getcwd(path, sizeof path) == nullptr) std::strcpy(path, "./");
    try {
        // A stop while the program got ready starts nothing (no hardware powers up for it).
        if (ForceKill == 0) entry.Init(app, argc, argv, 0, path);
        while (ForceKill == 0 && entry.IsRunning()) entry.Process();
        // After a stop the application is exited here, not by the entry's destructor, so that
        // an Exit that throws passes its exception on.
        entry.Exit();
    } catch (...) {
        // A callback threw: the application is exited (once, when it still runs) before the
        // exception leaves ExtMain. Outside the unwinding, so an Exit that throws as well
        // passes its own exception on instead of ending the process.
        entry.Exit();
        throw;
    }
    return 0;
}

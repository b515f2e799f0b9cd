#include "zaos/os/ExtMain.h"

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "zaos/os/ZoApp.h"
#include "zaos/os/ZoDelay.h"

namespace {

// Set by the stop signals, read afresh by the loop before every step and by the entry when a
// callback returns.
volatile sig_atomic_t ForceKill = 0;

void sigHandler(int, siginfo_t*, void*) {
    ForceKill = 1;
}

// Installed as a plain handler (no SA_SIGINFO): only the signal number is
// meaningful.
void sigPlainHandler(int signal) {
    sigHandler(signal, nullptr, nullptr);
}

constexpr size_t kPathSize = 512;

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

int ExtMain(void* app, int argc, char** argv) {
    return ExtMain(static_cast<ZoApp*>(app), argc, argv);
}

int ExtMain(ZoApp* app, int argc, char** argv) {
    ForceKill = 0;

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = sigPlainHandler;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGPIPE);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // An output whose reader has gone (the console's pipe) stops the program in order instead
    // of killing it part-way through a step; the write itself fails with EPIPE.
    sigaction(SIGPIPE, &action, nullptr);

    // A bounded lock limit would be used up by the first thread stacks and heap blocks, after
    // which thread creation and large allocations fail: lock only when nothing bounds it.
    ExtMainLockMemory();

    ZoDelay::Init();
    // Left however ExtMain is left, after the entry (declared later, so destroyed first).
    struct ClockExit {
        ~ClockExit() { ZoDelay::Exit(); }
    } const clockExit;

    ZoEntry entry(&ForceKill);  // the entry reads the same stop flag
    char path[kPathSize];
    if (getcwd(path, sizeof path) == nullptr) std::strcpy(path, "./");
    try {
        entry.Init(app, argc, argv, 0, path);
        while (ForceKill == 0 && entry.IsRunning()) entry.Process();
    } catch (...) {
        // A callback threw: the application is exited (once, when it still runs) before the
        // exception leaves ExtMain. Outside the unwinding, so an Exit that throws as well
        // passes its own exception on instead of ending the process.
        entry.Exit();
        throw;
    }
    return 0;
}

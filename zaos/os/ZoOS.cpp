#include "zaos/os/ZoOS.h"

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "zaos/os/ExtMain.h"
#include "zaos/os/ZoChildCollector.h"

namespace {

// A child being waited for: handed to the collector unless it was collected here, also when
// the waiting thread's cancellation unwinds the wait.
struct WaitedChild {
    pid_t child;
    int pidfd;  // -1: none (no descriptor left)
    bool collected = false;
    ~WaitedChild() {
        if (!collected) {
            ZoChildCollector::Adopt(child, pidfd);
        } else if (pidfd >= 0) {
            close(pidfd);
        }
    }
};

// Waits until `child` exited or was killed (a stop or continue of it is waited through). In
// ExtMainPoll, so that a stop signal ends the wait at once, however close to the start it came;
// the child is then collected when it ends.
void WaitFor(pid_t child) {
    WaitedChild waited{child, static_cast<int>(syscall(SYS_pidfd_open, child, 0))};
    int const pidfd = waited.pidfd;
    // Without a pidfd (no descriptor left) the child is looked at this often, and after every
    // signal handler's run: a periodic tick would otherwise cut every slice short.
    timespec const slice{0, 10 * 1000 * 1000};
    pollfd entry{pidfd, POLLIN, 0};
    for (;;) {
        int const ready = ExtMainPoll(&entry, 1, pidfd < 0 ? &slice : nullptr);
        if (ready < 0 && errno != EINTR) return;
        bool const ended = pidfd < 0 || (ready > 0 && entry.revents != 0);
        if (ended && ZoChildCollector::Collect(child, pidfd)) {
            waited.collected = true;
            return;
        }
    }
}

}  // namespace

void ZoOSDriver::Execute(bool wait, zaos::string program, zaos::string arguments) {
    if (program.buffer == nullptr) return;

    // Split in place: every space ends a word. The vector holds kMaxArguments words and the
    // terminating null entry.
    char* argv[kMaxArguments + 1] = {};
    int count = 0;
    if (arguments.buffer != nullptr) {
        char* word = arguments.buffer;
        for (char* p = arguments.buffer; count < kMaxArguments; ++p) {
            if (*p != ' ' && *p != '\0') continue;
            bool const last = *p == '\0';
            *p = '\0';
            argv[count++] = word;
            if (last) break;
            word = p + 1;
        }
    }
    char* environment[1] = {nullptr};

    // Started only when it can be collected: a program not waited for, or one whose wait a stop
    // ended, is left to the collector.
    if (!ZoChildCollector::Ready()) return;
    // Once a stop ends the waits of this thread, a program to wait for is not started: its wait
    // would end at once, and it would run beside the application's Exit and the programs after it.
    if (wait && ExtMainStopEndsWaits()) return;
    pid_t child = 0;
    if (posix_spawnp(&child, program.buffer, nullptr, nullptr, argv, environment) != 0) return;
    if (!wait) return ZoChildCollector::Adopt(child);
    WaitFor(child);
}

void ZoOS::GetDate(ZaosDate* date) {
    if (date == nullptr) return;
    std::time_t const now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return;
    date->year = local.tm_year + 1900;
    date->month = local.tm_mon + 1;
    date->day = local.tm_mday;
    date->hour = local.tm_hour;
    date->minute = local.tm_min;
    date->second = local.tm_sec;
}

zaos::string ZoOS::GetEnv(char const* name) {
    char const* value = name != nullptr ? std::getenv(name) : nullptr;
    return zaos::string(value != nullptr ? value : "");
}

void ZoOS::Exit(int status) {
    std::exit(status);
}

uint8_t* ZoOS::AlignBuffer(unsigned alignment, uint8_t* buffer, unsigned size,
                           unsigned bufferSize) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    uintptr_t const start = reinterpret_cast<uintptr_t>(buffer);
    uintptr_t const aligned = (start + (alignment - 1)) & ~static_cast<uintptr_t>(alignment - 1);
    // Offsets in 64 bits: no wrap for any 32-bit size.
    uint64_t const end = static_cast<uint64_t>(aligned - start) + size;
    if (end >= bufferSize) return nullptr;
    return buffer + (aligned - start);
}

int ZoOS::SetTerminalCursorPos(int column, int row) {
    return std::printf("\x1b[%d;%dH", row, column);
}

void ZoOS::ClearTerminal() {
    std::printf("\x1b[2J");
    SetTerminalCursorPos(0, 0);
}

void ZoOS::Execute(bool wait, zaos::string program, zaos::string arguments) {
    ZoOSDriver::Execute(wait, program, arguments);
}

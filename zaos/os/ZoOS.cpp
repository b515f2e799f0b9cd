#include "zaos/os/ZoOS.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "zaos/os/ExtMain.h"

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

    pid_t child = 0;
    if (posix_spawnp(&child, program.buffer, nullptr, nullptr, argv, environment) != 0) return;
    // Someone must collect the child's exit status, or it stays a zombie for our lifetime.
    auto const reapLater = [child] {
        std::thread([child] {
            while (waitpid(child, nullptr, 0) == -1 && errno == EINTR) {
            }
        }).detach();
    };
    if (!wait) return reapLater();

    for (;;) {
        int status = 0;
        if (waitpid(child, &status, WUNTRACED | WCONTINUED) == -1) {
            if (errno != EINTR) return;
            // Another handler (a device's tick) ends no wait; a stop signal must not be held up
            // by the child, which is collected when it ends.
            if (ExtMainStopAsked()) return reapLater();
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) return;
    }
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

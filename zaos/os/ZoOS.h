// ZoOS: the operating-system services of a device program, as static operations, so that the
// same program text runs on a bare-metal target and on the Linux host.
//
// On the host the interrupt, cache, MMU and barrier controls do nothing. The working operations
// are date and time of day, environment variables, process exit, ANSI terminal sequences and
// starting another program (ZoOSDriver::Execute: posix_spawnp, never a shell, an empty
// environment, at most kMaxArguments argument words; exit statuses are collected, none is kept).
//
// Errors: none reported. An unset variable reads as an empty text, a program that cannot be
// started is silently not run, a failed local-time conversion leaves the date untouched.
// Thread rules: no state; safe from any thread (GetDate converts with localtime_r).
#pragma once

#include <cstdint>

#include "zaos/ZoString.h"

// A calendar date and time of day: year (four digits), month 1..12, day 1..31, hour 0..23,
// minute 0..59, second 0..60.
struct ZaosDate {
    int year;
    int month;
    int day;
    int hour;
    int minute;
    int second;
};

class ZoOSDriver {
public:
    static constexpr int kMaxArguments = 64;

    // Starts `program` (looked up on the search path) with the space-separated words of
    // `arguments` as its argument vector (the first word is the program's name; consecutive
    // spaces give empty words; words past kMaxArguments are dropped) and an empty environment.
    // With `wait`, returns once the program has exited or been killed by a signal; a signal
    // handler that runs meanwhile does not end the wait, except for ExtMain's stop signals on
    // the thread that runs the application (ExtMainPoll, also one that came while the program
    // was being started): then it returns at once, and once such a stop has come it starts no
    // program to wait for (it would run beside the application's Exit). A program not waited
    // for, or no longer, is collected when it ends by the process's one collecting thread
    // (ZoChildCollector.h); when that thread cannot be made, the program is not started.
    static void Execute(bool wait, zaos::string program, zaos::string arguments);
};

class ZoOS {
public:
    // Nothing on the host.
    static void MMUEnable() {}
    static void MMUDisable() {}
    static void SetExitFunction(void (*)()) {}
    static void Exit() {}
    static void EnableInterrupts() {}
    static void DisableInterrupts() {}
    static void EnableAllCache() {}
    static void EnableDataCache() {}
    static void EnableInstructionCache() {}
    static void DisableAllCache() {}
    static void DisableDataCache() {}
    static void DisableInstructionCache() {}
    static void InvalidateAllCache() {}
    static void CleanInvalidateDataCache(void*, unsigned) {}
    static void CleanDataCache(void*, unsigned) {}
    static void InvalidateDataCache(void*, unsigned) {}
    static void DataMemoryBarrier() {}
    static void Reset() {}
    static unsigned GetFreeHeap() { return 0; }

    // The local date and time of day; `date` is left untouched when it cannot be obtained.
    static void GetDate(ZaosDate* date);
    // The variable's value, or an empty text when it is not set.
    static zaos::string GetEnv(char const* name);
    // Ends the process with `status`.
    [[noreturn]] static void Exit(int status);
    // The first address at or after `buffer` that is a multiple of `alignment` (a power of two)
    // and leaves at least one spare byte after a block of `size` within `bufferSize` bytes;
    // null when there is none or the alignment is not a power of two.
    static uint8_t* AlignBuffer(unsigned alignment, uint8_t* buffer, unsigned size,
                                unsigned bufferSize);
    // Writes ESC "[<row>;<column>H" to standard output; returns what printf returns.
    static int SetTerminalCursorPos(int column, int row);
    // Writes ESC "[2J" and moves the cursor to row 0, column 0.
    static void ClearTerminal();
    // See ZoOSDriver::Execute.
    static void Execute(bool wait, zaos::string program, zaos::string arguments);
};

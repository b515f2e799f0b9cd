// ExtMain: the life of a device program on the Linux host.
//
// The program's own main calls ExtMain with its ZoApp and returns the result:
//     int main(int argc, char** argv) { MyApp app; return ExtMain(&app, argc, argv); }
// ExtMain installs SIGTERM, SIGINT and SIGPIPE (an output's reader, the console's, has gone) as
// stop signals, locks the process memory when nothing bounds the lock (an unlimited
// RLIMIT_MEMLOCK or CAP_IPC_LOCK; otherwise it says so in one line on standard output and runs
// unlocked), calibrates the framework clock (ZoDelay), runs the application through a ZoEntry
// until it stops or a stop signal arrives, and shuts down in order:
//   - Init returns false: nothing more is called;
//   - Process returns false: Exit is called once, right then;
//   - SIGTERM, SIGINT or SIGPIPE: the current step completes, then Exit is called once;
//   - a callback (Init, Process, Exit) throws: the running application's Exit is called once
//     (not after a throwing Init), then the exception leaves ExtMain; a hand-over asked for in
//     that callback starts nothing.
// An application that hands the entry to another one (ZoEntry::Init from its Init, Process or
// Exit; ZoApp.h) is followed by that one, which the loop then drives in the same way; once a
// stop signal has arrived, no hand-over starts another application.
// It returns 0 whenever it returns.
//
// Thread rules: call from the main thread, once at a time; the signal handlers only set a flag.
#pragma once

class ZoApp;

int ExtMain(void* app, int argc, char** argv);

// The typed entry: any application class converts to its ZoApp base here, wherever that base
// sits among its bases (the void* form requires ZoApp to be the first one).
int ExtMain(ZoApp* app, int argc, char** argv);

// The memory-lock step on its own: locks current and future pages when the lock limit is
// unlimited or the process holds CAP_IPC_LOCK; true when locked.
bool ExtMainLockMemory();
// True once a stop signal (SIGTERM, SIGINT, SIGPIPE) arrived during the latest ExtMain; false
// before one. Async-signal-safe: it reads the flag the stop handlers set.
bool ExtMainStopAsked();
bool ExtMainShouldLockMemory(bool unlimitedLimit, bool mayExceedLimit);

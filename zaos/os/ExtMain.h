// ExtMain: the life of a device program on the Linux host.
//
// The program's own main calls ExtMain with its ZoApp and returns the result:
//     int main(int argc, char** argv) { MyApp app; return ExtMain(&app, argc, argv); }
// ExtMain installs SIGTERM, SIGINT, SIGPIPE (an output's reader, the console's, has gone), SIGHUP
// (the terminal closed; not when the program was started with it ignored, as under nohup) and
// SIGQUIT as stop signals (unblocked on the calling thread, whatever mask the program inherited),
// locks the process memory when nothing bounds the lock (an unlimited RLIMIT_MEMLOCK or
// CAP_IPC_LOCK; otherwise it says so in one line on standard output and runs unlocked),
// calibrates the framework clock (ZoDelay), runs the application through a ZoEntry until it
// stops or a stop signal arrives, and shuts down in order:
//   - Init returns false: nothing more is called;
//   - Process returns false: Exit is called once, right then;
//   - a stop signal: the current step completes (its waits in ExtMainPoll end at once, see
//     below), then Exit is called once; a stop before Init starts nothing at all;
//   - a callback (Init, Process, Exit) throws: the running application's Exit is called once
//     (not after a throwing Init), then the exception leaves ExtMain; a hand-over asked for in
//     that callback starts nothing. An Exit that throws, however the loop ended, passes its
//     exception on out of ExtMain as well.
// An application that hands the entry to another one (ZoEntry::Init from its Init, Process or
// Exit; ZoApp.h) is followed by that one, which the loop then drives in the same way; once a
// stop signal has arrived, no hand-over starts another application.
// It returns 0 whenever it returns.
//
// Thread rules: call from the main thread, once at a time; the signal handlers only set a flag
// and make an eventfd readable (for ExtMainPoll).
#pragma once

#include <poll.h>
#include <time.h>

class ZoApp;

int ExtMain(void* app, int argc, char** argv);

// The typed entry: any application class converts to its ZoApp base here, wherever that base
// sits among its bases (the void* form requires ZoApp to be the first one).
int ExtMain(ZoApp* app, int argc, char** argv);

// The memory-lock step on its own: locks current and future pages when the lock limit is
// unlimited or the process holds CAP_IPC_LOCK; true when locked.
bool ExtMainLockMemory();
// True once a stop signal (above) arrived during the latest ExtMain; false
// before one. Async-signal-safe: it reads the flag the stop handlers set.
bool ExtMainStopAsked();

// The one wait of a step, which every blocking wait of the framework goes through: ppoll() on
// `entries` for at most `timeout` (null: for ever) with the caller's signal mask. On the thread
// that runs ExtMain's application, outside the application's Exit (ZoEntry::InExit), a stop
// signal ends the wait at once, whichever thread took it and also when it came before the wait
// began: -1 with errno ECANCELED. Otherwise the result is ppoll's (another handler's signal
// gives -1 with errno EINTR, which the caller retries). Waits on other threads, and those of an
// Exit (it brings the hardware down), are never ended by a stop; nor are a forked process's by
// the program's stop, or the program's by that process's. At most kExtMainPollEntries
// entries (EINVAL beyond). Safe from any thread.
constexpr nfds_t kExtMainPollEntries = 8;
// True when a stop ends the calling thread's waits now (above): a call that may block outside
// ExtMainPoll (a transfer retried after a signal) checks it before each try.
bool ExtMainStopEndsWaits();
int ExtMainPoll(pollfd* entries, nfds_t count, timespec const* timeout);
bool ExtMainShouldLockMemory(bool unlimitedLimit, bool mayExceedLimit);

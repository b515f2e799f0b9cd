// ZoChildCollector: collects the exit status of programs this process started and no longer
// waits for, so that none stays a zombie.
//
// One thread does it for all of them (a small stack, made on first use, living for the process;
// a forked child makes its own), waiting on a pidfd per program: a program costs a descriptor,
// not a thread stack, which stays resident under locked memory. A program that gets no pidfd (no
// descriptor left under the process's limit) is looked at every 0.1 s instead.
// Thread rules: safe from any thread. Errors: Ready() is false when the thread cannot be made
// (then a caller starts no program it could not collect); Adopt() is then a no-op.
#pragma once

#include <sys/types.h>

class ZoChildCollector {
public:
    // True when the collecting thread runs (made now if need be).
    static bool Ready();
    // Hands `child` over: its status is collected once it ended. `pidfd` (owned from now on) is
    // its pidfd, or -1 to have one opened here.
    static void Adopt(pid_t child, int pidfd = -1);
    // Collects `child` when it has ended, without waiting (through `pidfd` when it is one, so a
    // reused process id is never taken for it); true when it is gone, collected now or before.
    static bool Collect(pid_t child, int pidfd);
};

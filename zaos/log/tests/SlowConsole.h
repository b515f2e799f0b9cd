// SlowConsole: what a body prints to standard output while it is a pipe read slowly (512 bytes
// a millisecond, slower than the writes, so they wait) and the body's thread takes a device
// program's 1 ms tick (TickSignal; `flags`: SA_RESTART or 0). For the calling process: run it
// in a forked child (RunInChild).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "zaos/net/tests/TickSignal.h"

template <class Body>
std::string PrintedToASlowConsole(int flags, Body body) {
    int console[2];
    if (pipe(console) != 0) return "no pipe";
    fcntl(console[1], F_SETPIPE_SZ, 4096);
    fflush(stdout);
    int const saved = dup(STDOUT_FILENO);
    dup2(console[1], STDOUT_FILENO);
    std::atomic<bool> printing{true};
    std::string got;
    std::thread reader([&] {
        char chunk[512];
        for (ssize_t n; (n = read(console[0], chunk, sizeof chunk)) > 0;) {
            got.append(chunk, static_cast<size_t>(n));
            if (printing.load()) usleep(1000);
        }
    });
    {
        TickSignal tick(flags);
        body();
        fflush(stdout);
    }
    printing.store(false);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(console[1]);
    reader.join();
    close(console[0]);
    return got;
}

// ZoNetDriver: the readiness waits of ZoSocket, one descriptor at a time.
//
// Each routine waits on the single descriptor `fd` and returns -1 when the wait failed (bad
// descriptor, negative time-out), 0 when it timed out, otherwise the number of
// ready descriptors (1). The flags are written only when the result is positive; callers clear
// them before the call. Flags follow the select() classes: readable also covers a peer close or a
// pending error (so the next receive reports it), writable also covers a pending error, and
// exception means a pending error. Urgent (out-of-band) data is not watched: it never ends a
// wait, so a wait ends on readiness, an error or a hang-up, or its time-out. Waits use poll(),
// so descriptors of any number work.
// Time-outs are in microseconds. A signal handler that runs meanwhile never ends a wait: it goes
// on for the time left.
#pragma once

#include <cstdint>

class ZoNetDriver {
public:
    // Waits 10 us for readability (a pending connection on a listener), then leaves the
    // descriptor in blocking mode whatever the result.
    static int32_t SetSocketAsync(unsigned long fd, bool& readable);
    // Waits 1 us for the outcome of a connect in progress.
    static int32_t AsyncContinueConnect(unsigned long fd, bool& writable, bool& exception);
    static int32_t AsyncRecvSelect(unsigned long fd, bool& readable, bool& exception,
                                   int32_t timeoutUs);
    static int32_t AsyncSendSelect(unsigned long fd, bool& writable, bool& exception,
                                   int32_t timeoutUs);

    // The waits of ZoSocket's unsigned time-outs: any value up to 2^32 - 2 us is waited in full;
    // kForever (the largest value) waits for ever.
    static constexpr uint32_t kForever = 0xFFFFFFFFu;
    static int32_t WaitReadable(unsigned long fd, bool& readable, bool& exception,
                                uint32_t timeoutUs);
    static int32_t WaitWritable(unsigned long fd, bool& writable, bool& exception,
                                uint32_t timeoutUs);
};

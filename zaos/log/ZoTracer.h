// ZoTracer: immediate, printf-style trace lines tagged "[channel] ".
//
// Each call that passes the channel test formats at once (on a 16 KiB stack buffer) and writes
// one line to standard output (whole, also when a signal handler ends a write; see
// ZoConsoleWrite.h), or appends it to the trace file (opened and closed per line, so the file may
// be moved or removed between lines; a file that cannot be opened loses the line). The trace
// file is opened as every file the framework writes (ZoFileReplacement::OpenInPlace): another
// user's link or file in a sticky folder open to all is not written, nor a FIFO.
// Channel c is traced when bit (c mod 32) of the active mask is set.
//
// Thread rules: no locks. Concurrent lines may interleave; changing the mask or the file while
// another thread traces is not guarded. Device code traces through the global `Tracer`, which
// the application defines.
#pragma once

#include <cstdint>

class ZoTracer {
public:
    static constexpr int kLineBufferSize = 16384;
    static constexpr int kPathSize = 512;

    ZoTracer();
    virtual ~ZoTracer();

    void SetChannelsActive(uint32_t channels);
    void SetChannelsInactive(uint32_t channels);
    // Stores at most 511 characters of `path`; an empty (or null) path restores standard output.
    void SetTraceFile(char const* path);
    void TraceOut(uint32_t channel, char const* format, ...) __attribute__((format(printf, 3, 4)));

    uint32_t ChannelsActive() const { return m_ChannelsActive; }
    char const* TraceFile() const { return m_szTraceFile; }

private:
    uint32_t m_ChannelsActive;
    char m_szTraceFile[kPathSize];
};

// The application's global tracer.
extern ZoTracer Tracer;

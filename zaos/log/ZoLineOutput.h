// ZoLineOutput: lines for standard output and standard error that a loop can write without
// ever waiting on their reader.
//
// Write hands whole lines (one or more, each ending in a newline) to a stream. Until the program
// calls StartWriters, Write writes them at once (ZoConsoleWrite's rule: after what stdio holds)
// and waits while the reader is slow. From then on Write only copies the text into the stream's
// buffer (kCapacity bytes) and returns; a writer thread per stream writes it out in order. A
// reader that stalls or leaves then never holds up the caller: once the buffer is full, lines are
// dropped and counted, and the next line that fits is preceded by "(N lines lost: the output
// did not keep up)"; text the writer could not write (a closed pipe) and a text longer than the
// buffer are counted the same way.
// A device program calls StartWriters at start-up, before its loop prints anything.
// Drain waits at most `timeout` for everything written before it to be out (a program's last
// lines before it exits); false when time ran out. The writer threads never hold up the exit:
// they are not joined, and they take no lock that exit needs (they write with write(2), not
// through stdio). Text written otherwise (printf, std::cout) is not ordered with the buffered
// lines. A child made by fork starts without writers, writing at once again, with empty buffers.
// Thread rules: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class ZoLineOutput {
public:
    enum eStream { kStdout = 0, kStderr = 1 };
    static constexpr size_t kCapacity = 64 * 1024;

    // False when the text was dropped (buffer full, or no writer thread could start) or, when
    // writing at once, not all of it was written.
    static bool Write(eStream stream, std::string const& text);
    static void StartWriters();
    static bool Drain(std::chrono::milliseconds timeout);
    // Lines dropped since the last note that mentioned them.
    static uint64_t Lost(eStream stream);
};

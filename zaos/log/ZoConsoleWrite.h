// ZoConsoleWrite: writes a whole text to standard output for the logger and the tracer.
//
// The text goes to the descriptor itself, after whatever stdio holds of the program's own
// printing (so the order stays), and a write that a signal handler ends (SA_RESTART or not) goes
// on with the rest: a device program's tick never cuts or drops a line. Through stdio it would:
// a write ended before a byte went makes stdio drop what it buffered. Waits while the reader is
// slow; a console that is gone (a closed pipe, an error) loses the rest of the text.
// Thread rules: any thread; lines of two threads may interleave.
#pragma once

#include <cstddef>
#include <cstdio>

// True when every byte was written.
bool ZoConsoleWrite(char const* text, size_t length);
// The same on another stdio stream (standard error): after what stdio holds of it.
bool ZoConsoleWriteTo(FILE* stream, char const* text, size_t length);
// The descriptor part alone, with nothing of stdio.
bool ZoWriteWhole(int fd, char const* text, size_t length);

/*
 * Writes a text straight to a stdio stream's descriptor once stdio's buffer is flushed, so earlier
 * stdio output stays first.
 */
#include "zaos/log/ZoConsoleWrite.h"

#include <unistd.h>

#include <cerrno>

bool ZoConsoleWrite(char const* text, size_t length) {
    return ZoConsoleWriteTo(stdout, text, length);
}

bool ZoConsoleWriteTo(FILE* stream, char const* text, size_t length) {
    fflush(stream);
    return ZoWriteWhole(fileno(stream), text, length);
}

bool ZoWriteWhole(int fd, char const* text, size_t length) {
    while (length > 0) {
        ssize_t const written = write(fd, text, length);
        // A write cut by a signal retries; any other failure, or a write of zero bytes, returns
        // false with the rest unwritten.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

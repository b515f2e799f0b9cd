#include "zaos/log/ZoConsoleWrite.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool ZoConsoleWrite(char const* text, size_t length) {
    fflush(stdout);
    return ZoDescriptorWrite(STDOUT_FILENO, text, length);
}

bool ZoDescriptorWrite(int fd, char const* text, size_t length) {
    while (length > 0) {
        ssize_t const written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

#include "zaos/log/ZoTracer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "zaos/files/ZoFileReplacement.h"
#include "zaos/log/ZoConsoleWrite.h"

ZoTracer::ZoTracer() : m_ChannelsActive(0), m_szTraceFile{} {}

ZoTracer::~ZoTracer() = default;

void ZoTracer::SetChannelsActive(uint32_t channels) { m_ChannelsActive |= channels; }

void ZoTracer::SetChannelsInactive(uint32_t channels) { m_ChannelsActive &= ~channels; }

void ZoTracer::SetTraceFile(char const* path) {
    if (path == nullptr) path = "";
    std::strncpy(m_szTraceFile, path, kPathSize - 1);
    m_szTraceFile[kPathSize - 1] = '\0';
}

void ZoTracer::TraceOut(uint32_t channel, char const* format, ...) {
    if ((m_ChannelsActive & (1u << (channel % 32u))) == 0) return;

    char line[kLineBufferSize];
    int const prefix = std::snprintf(line, sizeof line, "[%d] ", static_cast<int>(channel));
    // Room for the text: all but the prefix, the newline and the terminating zero.
    size_t const room = sizeof line - static_cast<size_t>(prefix) - 1;
    va_list args;
    va_start(args, format);
    int const written = std::vsnprintf(line + prefix, room, format, args);
    va_end(args);
    size_t length = static_cast<size_t>(prefix);
    if (written > 0) length += (static_cast<size_t>(written) < room) ? written : room - 1;
    line[length++] = '\n';
    line[length] = '\0';

    if (m_szTraceFile[0] != '\0') {
        // The opener every file the framework writes goes through: no other user's link or file
        // in a shared folder is written.
        int const file =
            ZoFileReplacement::OpenInPlace(m_szTraceFile, O_WRONLY | O_APPEND | O_CREAT);
        if (file >= 0) {
            ZoWriteWhole(file, line, length);
            close(file);
        }
        return;
    }
    ZoConsoleWrite(line, length);
}

// Built by the tests twice: as it stands it must compile; with LOG_FORMAT_MISMATCH the logging
// macro gets an integer for %s and the build must fail (the macros check formats at compile time).
#include "zaos/ZoLogger.h"

void LogAxis(unsigned axis, long position, char const* name) {
#ifdef LOG_FORMAT_MISMATCH
    ZQLog_Debug(ZoLogger::kChannelGeneral, "axis %s at %ld\n\r", position, name);
#else
    ZQLog_Debug(ZoLogger::kChannelGeneral, "axis %u at %ld is %s\n\r", axis, position, name);
#endif
}

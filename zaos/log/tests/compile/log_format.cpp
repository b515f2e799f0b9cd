// Built by the tests several times. As it stands every call must compile, with no warning flags
// and without a warning under -Wall -Wextra -Werror. With LOG_FORMAT_MISMATCH, or LOG_FORMAT_CASE
// naming one of the calls at the end, a logging macro gets arguments it cannot log soundly (one
// that its format does not take, a char buffer that may be gone before the log is written, more
// values than an entry holds), and the build must fail whatever the warning flags, with the
// logger's own message.
#include <cstddef>
#include <cstdint>

#include "zaos/log/ZoLogger.h"

namespace {

enum Gear { kFirst };
enum class Torque : uint16_t { kHigh = 200 };
enum Wide : int64_t { kFar = INT64_C(1) << 40 };
constexpr char kAxisFormat[] = "axis %u\n";
constexpr char kIdle[] = "idle";
constexpr auto kCh = ZoLogger::kChannelGeneral;

}  // namespace

struct Flags {
    unsigned mode : 3;  // a bit-field: only a copy of it can be bound to a reference
};

void LogAxis(unsigned axis, long position, char const* name, int64_t big, double speed,
             void const* where, char* scratch, unsigned char const* bytes, Flags flags) {
#if defined(LOG_FORMAT_MISMATCH)
    ZQLog_Debug(kCh, "axis %s at %ld\n\r", position, name);
#elif !defined(LOG_FORMAT_CASE)
    ZQLog_Debug(kCh, "axis %u at %ld is %s\n\r", axis, position, name);
    ZQLog_Debug(kCh, "no values, a %% sign\n");
    ZQLog_Debug(kCh, kAxisFormat, axis);
    ZQLog_Info(kCh, "%d %i %o %x %X %c", -1, 2, 8u, 255u, 255u, 'a');
    ZQLog_Warning(kCh, "%hhd %hhu %hd %hu", int8_t{-1}, uint8_t{1}, int16_t{-1}, uint16_t{1});
    ZQLog_Error(kCh, "%ld %lu %lld %llu %jd %zu %td %lx", position, 1ul, 2ll, 3ull, big,
                sizeof(int), ptrdiff_t{0}, big);
    ZQLog_Verbose(kCh, "%d %ld %u", kFirst, kFar, true);
    ZQLog_Debug(kCh, "%p %p %p %s %s", where, nullptr, name, scratch, bytes);
    ZQLog_Debug(kCh, "%-5d|%+05d|% d|%#x|%*d|%.*s|%-*.*s", 1, 2, 3, 4u, 6, 5, 3, name, 8, 2, name);
    ZQLog_DebugFloat(kCh, "%f %e %g %a %F %E %G %A %lf", speed, 1.0f, speed, speed, speed, speed,
                     speed, speed, speed);
    ZQLog_DebugFloat(kCh, "%.3f %8.2e", speed, speed);
    // The Float form stores every number as a double: an int and a long double are taken too.
    ZQLog_DebugFloat(kCh, "%f %f %f\n", 3, 2.5L, axis);
    ZQLog_Info(kCh, "torque %d %u\n", Torque::kHigh, Torque::kHigh);  // a scoped enum
    ZQLog_DebugString(kCh, "%s is %s\n", "axis", name);               // a literal as the value
    ZQLog_DebugString(kCh, "axis %u is %s\n", axis, name);
    ZQLog_DebugString(kCh, "big %ld is %s\n", big, scratch);
    ZQLog_Debug(kCh, "state %s, then %s\n", "idle", kIdle);  // literals outlive the log
    ZQLog_Info(kCh, "mode %u\n", flags.mode);
    ZQLog_Debug(kCh, "%d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                12, 13);
    ZQLog_DebugFloat(kCh, "%f %f %f %f %f %f %f %f %f %f %f %f %f", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0,
                     7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0);
#elif LOG_FORMAT_CASE == 1  // a 64-bit integer for %s
    ZQLog_Debug(kCh, "name %s\n", big);
#elif LOG_FORMAT_CASE == 2  // a pointer that is no text for %s
    ZQLog_Debug(kCh, "name %s\n", where);
#elif LOG_FORMAT_CASE == 3  // a text for %d
    ZQLog_Debug(kCh, "axis %d\n", name);
#elif LOG_FORMAT_CASE == 4  // a 32-bit value for a 64-bit conversion
    ZQLog_Debug(kCh, "position %ld\n", axis);
#elif LOG_FORMAT_CASE == 5  // a 64-bit value for a 32-bit conversion
    ZQLog_Debug(kCh, "position %d\n", big);
#elif LOG_FORMAT_CASE == 6  // fewer values than conversions
    ZQLog_Debug(kCh, "axis %u at %ld\n", axis);
#elif LOG_FORMAT_CASE == 7  // more values than conversions
    ZQLog_Debug(kCh, "axis %u\n", axis, position);
#elif LOG_FORMAT_CASE == 8  // an integer for %p
    ZQLog_Debug(kCh, "at %p\n", position);
#elif LOG_FORMAT_CASE == 9  // the Float form stores doubles: no integer conversion
    ZQLog_DebugFloat(kCh, "speed %d\n", speed);
#elif LOG_FORMAT_CASE == 10  // the String form: value and text the other way round
    ZQLog_DebugString(kCh, "%s is axis %u\n", axis, name);
#elif LOG_FORMAT_CASE == 11  // a star width takes an int
    ZQLog_Debug(kCh, "%*d\n", big, 1);
#elif LOG_FORMAT_CASE == 12  // a long double conversion
    ZQLog_DebugFloat(kCh, "%Lf\n", speed);
#elif LOG_FORMAT_CASE == 13  // an unknown conversion
    ZQLog_Debug(kCh, "%k\n", axis);
#elif LOG_FORMAT_CASE == 14  // a char buffer: it may be gone before the log is written
    char buffer[16] = "idle";
    ZQLog_Debug(kCh, "state %s\n", buffer);
#elif LOG_FORMAT_CASE == 15  // more values than an entry holds
    ZQLog_Debug(kCh, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                12, 13, 14);
#elif LOG_FORMAT_CASE == 16  // the same in the Float form
    ZQLog_DebugFloat(kCh, "%f %f %f %f %f %f %f %f %f %f %f %f %f %f", 1.0, 2.0, 3.0, 4.0, 5.0, 6.0,
                     7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0);
#elif LOG_FORMAT_CASE == 17  // a char buffer as the String form's value: stored as an address
    char buffer[16] = "idle";
    ZQLog_DebugString(kCh, "%s is %s\n", buffer, name);
#endif
    (void)axis, (void)position, (void)name, (void)big, (void)speed, (void)where, (void)scratch,
        (void)bytes, (void)flags;
}

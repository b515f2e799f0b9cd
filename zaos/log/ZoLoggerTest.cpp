/*
 * Drives one ZoLogger through registration, queuing, draining and teardown, and prints printf's
 * own rendering of reference values so the logged lines can be compared with them on the console.
 * TestDebug builds a console logger of 32 entries that refuses logs when full, then runs the first
 * batch, a Process, the second batch, a Process, and the filter checks, which drain the logger
 * themselves. Each log carries its expected text in parentheses. Only the lookup by id, Init and
 * Exit are checked in code and can make the result false; the batches reach the logger through the
 * logging macros or GetLinkedLogger.
 */
#include "zaos/log/ZoLoggerTest.h"

#include <cfloat>
#include <cstdint>
#include <cstdio>

#include "zaos/log/ZoLogger.h"

namespace {

// The id under which TestDebug registers the logger; GetLogger with it must find nothing before
// Init and after Exit.
constexpr uint32_t kTestId = 0x12345678;
constexpr auto kCh = ZoLogger::kChannelGeneral;
constexpr uint32_t kSeverity = ZoLogger::kSeverityDebug;
constexpr uint32_t kEnd = ZoLogger::kEndMarker;
// These two markers close the raw argument lists handed to Log in the second batch.
constexpr uint32_t kEnd2 = ZoLogger::kEndMarker2;

// The reference values, by the size they travel with.
int8_t const kI8 = -128;
// Each reference is the extreme of its type, so a wrong extension shows at once: -128
// zero-extended to 32 bits would print as 4294967168 instead of -128.
uint8_t const kU8 = 255;
int16_t const kI16 = -32768;
uint16_t const kU16 = 65535;
int32_t const kI32 = INT32_MIN;
uint32_t const kU32 = 4294967295u;
int64_t const kI64 = INT64_MIN;
uint64_t const kU64 = UINT64_MAX;
uint32_t const kHex = 0x12345678;
// Only printed through %p and logged as a pointer; it is never dereferenced.
void* const kPointer = reinterpret_cast<void*>(0x12345678);
char const kText[] = "ABCDEFGH";

// Gives printf's reference rendering of every value the batches log. The logger's conversions end
// in snprintf with a rebuilt directive, so matching output means the stored words were widened
// correctly.
void PrintReferences() {
    printf(
        "Testing ZoLogger Debug using ZQLogger_MaxStringParam %u and ZQLogger_MaxStringLength "
        "%u\n\r",
        ZQLogger_MaxStringParam, ZQLogger_MaxStringLength);
    printf(
        "Size of uint8 %zu uint16 %zu uint32 %zu float %zu pointer %zu double %zu uint64 %zu\n\r",
        sizeof(uint8_t), sizeof(uint16_t), sizeof(uint32_t), sizeof(float), sizeof(void*),
        sizeof(double), sizeof(uint64_t));
    // Floats are widened to double here as variadic arguments would be, which is also how the
    // logger's floating conversions receive them.
    printf("Reference float %e %f %f pointer %p string %s\n\r", static_cast<double>(FLT_MAX),
           static_cast<double>(1234.5678f), static_cast<double>(392.65f), kPointer, kText);
    printf("Reference uint8 %u uint16 %u uint32 %u int8 %d int16 %d int32 %d\n\r", kU8, kU16, kU32,
           kI8, kI16, kI32);
    printf("Reference uint64 %lu int64 %ld\n\r", static_cast<unsigned long>(kU64),
           static_cast<long>(kI64));
    printf("Reference double %f max double %f\n\r", 12345678901234567168.0, DBL_MAX);
}

// First batch: 28 logs of 0 to 12 parameters of every size, then 3 that fill the ring.
void FirstBatch(char const* longText) {
    char const* text = &kText[0];
    char const* func = "TestDebug";
    // Only the format is stored, and FormatEntry copies it up to the end with no conversions.
    ZQLog_Debug(kCh, "Debug : Test Debug no param\n\r");
    ZQLog_Debug(kCh, "Debug : Test Debug one param dI8 %d (-128)\n\r", kI8);
    ZQLog_Debug(kCh, "Debug : Test Debug one param uI8 %u (255)\n\r", kU8);
    ZQLog_Debug(kCh, "Debug : Test Debug one param dI16 %d (-32768)\n\r", kI16);
    ZQLog_Debug(kCh, "Debug : Test Debug one param uI16 %u (65535)\n\r", kU16);
    ZQLog_Debug(kCh, "Debug : Test Debug one param dI32 %d (-2147483648)\n\r", kI32);
    ZQLog_Debug(kCh, "Debug : Test Debug one param uI32 %u (4294967295)\n\r", kU32);
    // %ld is read as the long length, so the whole 64-bit word is kept; with no length the same
    // word would be cut to 32 bits.
    ZQLog_Debug(kCh, "Debug : Test Debug one param dI64 %ld (-9223372036854775808)\n\r", kI64);
    ZQLog_Debug(kCh, "Debug : Test Debug one param uI64 %lu (18446744073709551615)\n\r", kU64);
    ZQLog_Debug(kCh, "Debug : Test Debug one param hex 0x%08X (0x12345678)\n\r", kHex);
    ZQLog_Debug(kCh, "Debug : Test Debug one param pointer %p (0x12345678)\n\r", kPointer);
    // A %s value is stored as an address, and the text is read back through it at output time; a
    // value of another kind prints as "(null)".
    ZQLog_Debug(kCh, "Debug : Test Debug one param string %s (ABCDEFGH)\n\r", text);
    ZQLog_Debug(kCh, "Debug in %s line %u : Test Debug two params\n\r", func, __LINE__);
    ZQLog_Debug(kCh, "Debug in %s line %u : Test Debug three params dI8 %d (-128)\n\r", func,
                __LINE__, kI8);
    ZQLog_Debug(kCh, "Debug : Test Debug four params %d %u %d %u (-128 255 -32768 65535)\n\r", kI8,
                kU8, kI16, kU16);
    ZQLog_Debug(kCh,
                "Debug : Test Debug five params %d %u %d %u %d (-128 255 -32768 65535 "
                "-2147483648)\n\r",
                kI8, kU8, kI16, kU16, kI32);
    ZQLog_Debug(kCh,
                "Debug : Test Debug six params %d %u %d %u %d %u (-128 255 -32768 65535 "
                "-2147483648 4294967295)\n\r",
                kI8, kU8, kI16, kU16, kI32, kU32);
    ZQLog_Debug(kCh,
                "Debug : Test Debug seven params %u %u %u %u %u %u %ld (255 255 255 255 255 255 "
                "-9223372036854775808)\n\r",
                kU8, kU8, kU8, kU8, kU8, kU8, kI64);
    ZQLog_Debug(kCh,
                "Debug : Test Debug eight params %d %d %d %d %d %d %d %lu (-128 -128 -128 -128 "
                "-128 -128 -128 18446744073709551615)\n\r",
                kI8, kI8, kI8, kI8, kI8, kI8, kI8, kU64);
    ZQLog_Debug(kCh,
                "Debug : Test Debug nine params %d %u %d %u %d %u %ld %lu %s (-128 255 -32768 "
                "65535 -2147483648 4294967295 -9223372036854775808 18446744073709551615 "
                "ABCDEFGH)\n\r",
                kI8, kU8, kI16, kU16, kI32, kU32, kI64, kU64, text);
    // The next two lines pass 64-bit values to 32-bit conversions on purpose: the formatter must
    // print each with its conversion's width. The macros refuse such a format at compile time, so
    // these go to the logger's typed call directly.
    if (ZoLogger* linked = ZoLogger::GetLinkedLogger()) linked->LogArgs(kCh, ZoLogger::kSeverityDebug,
                "Debug : Test Debug ten params %u %u %u %u %u %u %u %u %u 0x%X (1 2 3 4 5 6 7 8 "
                "9 0x12345678)\n\r",
                uint8_t{1}, uint16_t{2}, uint32_t{3}, uint64_t{4}, uint8_t{5}, uint16_t{6},
                uint32_t{7}, uint64_t{8}, uint8_t{9}, kHex);
    // %c keeps only the low byte of the word, so 'Z' prints as Z. The negative 64-bit values pass
    // through %d cast to int32_t, which keeps their signs.
    if (ZoLogger* linked = ZoLogger::GetLinkedLogger()) linked->LogArgs(kCh, ZoLogger::kSeverityDebug,
                "Debug : Test Debug eleven params %d %d %d %d %d %d %d %d %d %d %c (-1 -2 -3 -4 "
                "-5 -6 -7 -8 -9 -10 Z)\n\r",
                int8_t{-1}, int16_t{-2}, int32_t{-3}, int64_t{-4}, int8_t{-5}, int16_t{-6},
                int32_t{-7}, int64_t{-8}, int8_t{-9}, int16_t{-10}, 'Z');
    ZQLog_Debug(kCh,
                "Debug in %s line %u : Test Debug twelve params %d %u %d %u %d %u %ld %lu %s %p "
                "(-128 255 -32768 65535 -2147483648 4294967295 -9223372036854775808 "
                "18446744073709551615 ABCDEFGH 0x12345678)\n\r",
                func, __LINE__, kI8, kU8, kI16, kU16, kI32, kU32, kI64, kU64, text, kPointer);
    ZQLog_Debug(kCh,
                "Debug : Test Debug twelve params %u %u %u %u %u %u %u %u %u %u %u %u (1 2 3 4 5 "
                "6 7 8 9 10 11 12)\n\r",
                1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12);
    // The prefix plus the long text is longer than the console's stack line. OuputLogEntryConsole
    // then formats the entry a second time into a heap buffer of n + 1 bytes, so the whole line is
    // written.
    ZQLog_Debug(kCh, "Debug : Test Debug 768 characters text %s\n\r", longText);
    ZQLog_Debug(kCh, "Debug : Test Debug sizes 8 and 1 %lu %d (18446744073709551615 -128)\n\r",
                kU64, kI8);
    // Flags and width are copied and "ll" is added, so %05d becomes "%05lld", and 42 prints as
    // 00042.
    ZQLog_Debug(kCh, "Debug : Test Debug widths %5d|%-5u|%05d (   42|42   |00042)\n\r", 42, 42u,
                42);
    // FormatEntry writes %% as a single percent sign. %x becomes "%llx" on the zero-extended word,
    // so 255 prints as ff.
    ZQLog_Debug(kCh, "Debug : Test Debug percent %% and hex %x %X (ff FF)\n\r", 255u, 255u);
    for (int i = 1; i <= 3; ++i) {
        ZQLog_Debug(kCh, "Debug : Test Debug must appear %d of %d\n\r", i, 3);
    }
    // Because dropWhenFull is set, Process writes the dropped-log report after the queued entries,
    // so the count appears after "must appear 3 of 3".
    for (int i = 1; i <= 2; ++i) {  // the ring is full: refused
        ZQLog_Debug(kCh, "Debug : Test Debug this log must not appear %d of %d\n\r", i, 2);
    }
}

// Second batch: 31 calls that fill the ring exactly when every one of them is queued.
void SecondBatch() {
    ZQLog_DebugFloat(kCh, "Debug : Test Debug float no param\n\r");
    ZQLog_DebugFloat(kCh, "Debug : Test Debug float one param %f (1234.567749)\n\r", 1234.5678f);
    ZQLog_DebugFloat(kCh, "Debug : Test Debug float two params %f %e (392.649994 3.402823e+38)\n\r",
                     392.65f, FLT_MAX);
    ZQLog_DebugFloat(kCh,
                     "Debug : Test Debug float three params %E %g %G (1.234568E+03 0.0001 "
                     "1E+20)\n\r",
                     1234.5678, 0.0001, 1e20);
    ZQLog_DebugFloat(kCh,
                     "Debug : Test Debug float four params %8.3f|%-8.2f|%08.1f|%.0f (   3.142|2.72 "
                     "   |000001.4|2)\n\r",
                     3.14159, 2.71828, 1.41421, 2.0);
    ZQLog_DebugFloat(kCh,
                     "Debug : Test Debug float five params %f %f %f %f %f (1.000000 2.000000 "
                     "3.000000 4.000000 5.000000)\n\r",
                     1.0, 2.0, 3.0, 4.0, 5.0);
    ZQLog_DebugFloat(kCh,
                     "Debug : Test Debug float six params %.1f %.1f %.1f %.1f %.1f %.1f (-1.5 -2.5 "
                     "-3.5 -4.5 -5.5 -6.5)\n\r",
                     -1.5, -2.5, -3.5, -4.5, -5.5, -6.5);
    ZQLog_DebugFloat(kCh,
                     "Debug : Test Debug float seven params %g %g %g %g %g %g %g (1 10 100 1000 "
                     "10000 100000 1e+06)\n\r",
                     1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0);
    ZQLog_DebugFloat(kCh,
                     "Debug : Test Debug float eight params %.2e %.2e %.2e %.2e %.2e %.2e %.2e "
                     "%.2e (1.00e+00 2.00e+00 3.00e+00 4.00e+00 5.00e+00 6.00e+00 7.00e+00 "
                     "8.00e+00)\n\r",
                     1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0);
    ZQLog_DebugFloat(kCh,
                     "Debug : Test Debug float nine params %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f "
                     "%f (1 2 3 4 5 6 7 8 12345678901234567168.000000)\n\r",
                     1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 12345678901234567168.0);
    ZQLog_DebugFloat(
        kCh,
        "Debug : Test Debug float ten params %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f %.0f %f (1 "
        "2 3 4 5 6 7 8 9 "
        "17976931348623157081452742373170435679807056752584499659891747680315726078002853876058955"
        "86327668781715404589535143824642343213268894641827684675467035375169860499105765512820762"
        "45490090389328944075868508455133942304583236903222948165808559332123348274797826204144723"
        "168738177180919299881250404026184124858368.000000)\n\r",
        1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, DBL_MAX);

    // Doubles handed to the integer form: on x86-64 they travel apart from the integers, so the
    // integers that follow shift into their places. The first call then reads 0x12345678 as a
    // size and is refused; the second (two doubles) ends on its markers and is stored shifted.
    ZoLogger* logger = ZoLogger::GetLinkedLogger();
    // Going by the values, each value follows its size, 8 before a double and 4 before a 32-bit
    // integer. The integer at the front of each list is the number of values.
    logger->Log(kCh, 2, kSeverity, "Debug : Test Debug mixed %f %u (3.500000 305419896)\n\r", 8u,
                3.5, 4u, 0x12345678u, kEnd, kEnd2);
    logger->Log(kCh, 4, kSeverity,
                "Debug : Test Debug mixed %u %f %u %f (11 1.500000 4 2.500000)\n\r", 4u, 11u, 8u,
                1.5, 4u, 4u, 8u, 2.5, kEnd, kEnd2);

    // The count 18 is chosen so that, with the calls above, the batch reaches the ring's end as
    // the batch comment describes.
    for (int i = 1; i <= 18; ++i) {
        ZQLog_Debug(kCh, "Debug : Test Debug must appear %d of %d\n\r", i, 18);
    }
    ZQLog_Debug(kCh, "Debug : Test Debug this log must not appear when every call was queued\n\r");
}

// Severity and channel filters, then Clear.
void FilterChecks(ZoLogger* logger) {
    // The test expects severity level 0 to reject debug logs of both kinds, so none of these three
    // is queued.
    logger->SetSeverityLevel(0);
    ZQLog_Debug(kCh, "Debug : Test Debug severity 0 this log must not appear %d\n\r", 1);
    ZQLog_Debug(kCh, "Debug : Test Debug severity 0 this log must not appear %d\n\r", 2);
    ZQLog_DebugFloat(kCh, "Debug : Test Debug severity 0 this log must not appear %f\n\r", 3.0);
    logger->SetSeverityLevel(16);
    ZQLog_Debug(kCh, "Debug : Test Debug severity 16 log %d of %d (1 of 3)\n\r", 1, 3);
    ZQLog_Debug(kCh, "Debug : Test Debug severity 16 log %d of %d (2 of 3)\n\r", 2, 3);
    ZQLog_DebugFloat(kCh, "Debug : Test Debug severity 16 log %.0f of %.0f (3 of 3)\n\r", 3.0, 3.0);
    // The expected text counts on channel mask 1 covering kChannelGeneral, so disabling it rejects
    // the next three logs.
    logger->DisableChannels(1);
    ZQLog_Debug(kCh, "Debug : Test Debug channel 1 disabled this log must not appear %d\n\r", 1);
    ZQLog_Debug(kCh, "Debug : Test Debug channel 1 disabled this log must not appear %d\n\r", 2);
    ZQLog_DebugFloat(kCh, "Debug : Test Debug channel 1 disabled this log must not appear %f\n\r",
                     3.0);
    logger->EnableChannels(1);
    ZQLog_Debug(kCh, "Debug : Test Debug channel 1 enabled log %d of %d (1 of 3)\n\r", 1, 3);
    ZQLog_Debug(kCh, "Debug : Test Debug channel 1 enabled log %d of %d (2 of 3)\n\r", 2, 3);
    ZQLog_DebugFloat(kCh, "Debug : Test Debug channel 1 enabled log %.0f of %.0f (3 of 3)\n\r", 3.0,
                     3.0);
    ZQLog_Debug(kCh, "Debug : Test Debug final log %d of %d (1 of 2)\n\r", 1, 2);
    // Values always reads a value and its text for an entry whose second parameter is text, so "%d
    // of %s" prints 2 and "2" even if the stored count is lower.
    ZQLog_DebugString(kCh, "Debug : Test Debug final log %d of %s (2 of 2)\n\r", 2, "2");
    // Drains the filter logs before the Clear check, so that only the three "cleared" logs are
    // queued when Clear runs.
    ZoLogger::Process();

    for (int i = 1; i <= 3; ++i) {
        ZQLog_Debug(kCh, "Debug : Test Debug cleared this log must not appear %d\n\r", i);
    }
    // Expected to discard the three queued logs, so the Process that follows prints none of them.
    logger->Clear();
    ZoLogger::Process();
    // Restores full severity and every channel, then drains once more to flush any report left by
    // the sequence.
    logger->SetSeverityLevel(31);
    logger->EnableChannels(0xFFFFFFFF);
    ZoLogger::Process();
}

}  // namespace

// Returns the result of InitAllLogger and prints a line only when it fails.
bool ZoLoggerTest::TestInit() {
    if (ZoLogger::InitAllLogger()) return true;
    printf("InitAllLogger unexpected failure\n\r");
    return false;
}

// Runs the whole sequence once. It returns false right away if Init fails, and otherwise always
// runs Exit and delete, even after a failed lookup.
bool ZoLoggerTest::TestDebug() {
    bool ok = true;
    PrintReferences();
    // One byte more than ZQLogger_MaxStringLength holds the repeating digits 0 to 9 and their
    // terminating zero.
    char longText[ZQLogger_MaxStringLength + 1];
    for (int i = 0; i < ZQLogger_MaxStringLength; ++i)
        longText[i] = static_cast<char>('0' + i % 10);
    longText[ZQLogger_MaxStringLength] = '\0';

    // A logger found under the test id before Init means an earlier registration was left behind;
    // it is reported but the run goes on.
    if (ZoLogger* found = ZoLogger::GetLogger(kTestId)) {
        printf("Before Init GetLogger failed, expected NULL got %p\n\r", static_cast<void*>(found));
        ok = false;
    }
    // With console output the file and serial settings stay null, and dropWhenFull makes a full
    // ring refuse new logs instead of overwriting old ones.
    ZoLogger* logger = new ZoLogger();
    ZoLogger::tConfiguration config{};
    config.id = kTestId;
    config.outputType = ZoLogger::kOutputConsole;
    config.logCount = 32;
    config.dropWhenFull = true;
    config.fileName = nullptr;
    config.serialConfig = nullptr;
    // A failed Init deletes the logger and returns at once, so the batches never run against an
    // uninitialised logger.
    if (!logger->Init(config)) {
        printf("Init ZoLogger unexpected failure\n\r");
        delete logger;
        return false;
    }
    if (logger->GetLoggerId() != kTestId) {
        printf("After Init GetLoggerId failed, expected %u got %u\n\r", kTestId,
               logger->GetLoggerId());
        ok = false;
    }
    if (ZoLogger::GetLogger(kTestId) != logger) {
        printf("After Init GetLogger failed, expected %p got %p\n\r", static_cast<void*>(logger),
               static_cast<void*>(ZoLogger::GetLogger(kTestId)));
        ok = false;
    }
    logger->SetSeverityLevel(31);
    logger->EnableChannels(0xFFFFFFFF);

    FirstBatch(&longText[0]);
    ZoLogger::Process();
    SecondBatch();
    ZoLogger::Process();
    FilterChecks(logger);

    // Exit runs before delete, so that the lookup below can show that the id's registration has
    // gone.
    if (!logger->Exit()) {
        printf("Exit ZoLogger unexpected failure\n\r");
        ok = false;
    }
    delete logger;
    if (ZoLogger* found = ZoLogger::GetLogger(kTestId)) {
        printf("Exit GetLogger failed, expected NULL got %p\n\r", static_cast<void*>(found));
        ok = false;
    }
    printf("Testing ZoLogger Debug completed\n\r");
    return ok;
}

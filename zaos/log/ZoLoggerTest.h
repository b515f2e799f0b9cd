// ZoLoggerTest: the logger's self-test, run as a program or from a test.
//
// TestDebug links one queued console logger (identifier 0x12345678, 32 entries, refusal when
// full) and logs batches of every parameter size and kind through the ZQLog_ macros and the raw
// calls. Each log's format carries its expected rendering in parentheses at its end, so a printed
// line shows at a glance whether its values came out right; lines that say "must not appear" must
// not. The second batch deliberately hands doubles to the integer form: what those lines print
// depends on the platform's calling convention. The last line is
// "Testing ZoLogger Debug completed\n\r".
//
// Output goes to standard output. The logger table must be free (TestInit empties it).
#pragma once

class ZoLoggerTest {
public:
    virtual ~ZoLoggerTest() = default;

    // Empties the logger table; prints "InitAllLogger unexpected failure\n\r" on failure.
    bool TestInit();
    // The whole sequence; false when one of its checks failed (each failure is printed).
    bool TestDebug();
};

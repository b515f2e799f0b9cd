// Runs the logger's self-test on the console; exits 0 when every check passed.
#include "zaos/log/ZoLoggerTest.h"

int main() {
    ZoLoggerTest test;
    if (!test.TestInit()) return 1;
    return test.TestDebug() ? 0 : 1;
}

/*
 * Runs the logger's self-test with standard output captured and checks what it printed. The output
 * is split into lines at "\n\r", and two stretches are checked. The first runs up to the first
 * drop report: six reference lines, 31 queued logs and the report. The second runs from the
 * severity-16 batch to the end and must match exactly. Each line ending in a parenthesised
 * rendering must end with that same text before the " (".
 */
#include "zaos/log/ZoLoggerTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zaos/log/ZoLogger.h"

namespace {

std::vector<std::string> Lines(std::string const& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only "\n\r" ends a line, and a trailing piece without it still counts, so "a\n\rb" gives "a"
    // and "b"; empty input gives no lines.
    for (size_t end; (end = text.find("\n\r", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A log line carries its expected rendering in parentheses at its end: "... -128 (-128)".
void ExpectRenderedAsAnnounced(std::vector<std::string> const& lines) {
    for (std::string const& line : lines) {
        EXPECT_EQ(line.find("must not appear"), std::string::npos) << line;
        size_t const open = line.rfind(" (");
        if (line.empty() || line.back() != ')' || open == std::string::npos) continue;
        // The slice drops the " (" and the closing ")". For "x -128 (-128)", open is 6, so
        // announced is "-128" and printed is "x -128".
        std::string const announced = line.substr(open + 2, line.size() - open - 3);
        std::string const printed = line.substr(0, open);
        EXPECT_GE(printed.size(), announced.size()) << line;
        // The min keeps substr in range when printed is shorter; EXPECT_GE has already flagged
        // that case.
        EXPECT_EQ(printed.substr(printed.size() - std::min(printed.size(), announced.size())),
                  announced)
            << line;
    }
}

// The mixed-form step is left out: what it prints depends on the calling convention.
TEST(ZoLoggerTest, SelfTestPrintsEveryLogAsAnnounced) {
    ZoLoggerTest test;
    ASSERT_TRUE(test.TestInit());
    ::testing::internal::CaptureStdout();
    bool const ok = test.TestDebug();
    std::string const out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    // TestDebug must leave no logger linked.
    EXPECT_EQ(ZoLogger::GetLinkedLogger(), nullptr);

    std::string const firstReport = "ZoLogger has dropped 2 logs\n\r";
    size_t const firstEnd = out.find(firstReport);
    ASSERT_NE(firstEnd, std::string::npos);
    std::vector<std::string> const first = Lines(out.substr(0, firstEnd + firstReport.size()));
    ASSERT_EQ(first.size(), 6u + 31u + 1u);  // references, the queued logs, the report
    EXPECT_EQ(first[0],
              "Testing ZoLogger Debug using ZQLogger_MaxStringParam 13 and "
              "ZQLogger_MaxStringLength 768");
    EXPECT_EQ(first[1], "Size of uint8 1 uint16 2 uint32 4 float 4 pointer 8 double 8 uint64 8");
    EXPECT_EQ(first[6], "Debug : Test Debug no param");
    std::string digits;
    for (int i = 0; i < 768; ++i) digits += static_cast<char>('0' + i % 10);
    // The whole output is searched, not only the first stretch, for the 768 digits cycling 0 to 9.
    EXPECT_NE(out.find("Debug : Test Debug 768 characters text " + digits + "\n\r"),
              std::string::npos);
    EXPECT_EQ(first[36], "Debug : Test Debug must appear 3 of 3");
    ExpectRenderedAsAnnounced(first);

    size_t const lastStart = out.find("Debug : Test Debug severity 16 log 1 of 3");
    ASSERT_NE(lastStart, std::string::npos);
    std::vector<std::string> const last = Lines(out.substr(lastStart));
    std::vector<std::string> const expected = {
        "Debug : Test Debug severity 16 log 1 of 3 (1 of 3)",
        "Debug : Test Debug severity 16 log 2 of 3 (2 of 3)",
        "Debug : Test Debug severity 16 log 3 of 3 (3 of 3)",
        "Debug : Test Debug channel 1 enabled log 1 of 3 (1 of 3)",
        "Debug : Test Debug channel 1 enabled log 2 of 3 (2 of 3)",
        "Debug : Test Debug channel 1 enabled log 3 of 3 (3 of 3)",
        "Debug : Test Debug final log 1 of 2 (1 of 2)",
        "Debug : Test Debug final log 2 of 2 (2 of 2)",
        "Testing ZoLogger Debug completed",
    };
    EXPECT_EQ(last, expected);
    // Lines also accepts an unterminated tail, so this checks that the completion line itself ends
    // in "\n\r".
    EXPECT_EQ(out.substr(out.size() - 2), "\n\r");
}

}  // namespace

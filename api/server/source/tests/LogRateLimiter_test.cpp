/*
 * Tests LogRateLimiter with an injected clock: a burst passes, later calls are counted and
 * reported when a new window opens, Print adds a note on suppressed lines, and protobuf's own log
 * lines are limited too.
 */
#include "api/server/source/LogRateLimiter.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "schemas/Session.pb.h"

namespace {

using zoapi::LogRateLimiter;
using Clock = LogRateLimiter::Clock;
using std::chrono::milliseconds;

TEST(LogRateLimiter, LetsABurstThroughThenCountsAndReportsTheRest) {
    LogRateLimiter limiter(3, milliseconds(1000));
    Clock::time_point now{std::chrono::hours(1)};
    limiter.SetClock([&] { return now; });
    // Starts at 99, so the checks below show that Allow writes 0 on every allowed call.
    uint64_t suppressed = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(limiter.Allow(suppressed));
        EXPECT_EQ(suppressed, 0u);
    }
    // The five calls beyond the burst of three are refused and counted.
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(limiter.Allow(suppressed));
    EXPECT_EQ(limiter.Suppressed(), 5u);
    now += milliseconds(999);
    EXPECT_FALSE(limiter.Allow(suppressed));  // same window
    // At exactly 1000 ms a new window opens: the five refused earlier plus the one at 999 ms give
    // 6.
    now += milliseconds(1);
    EXPECT_TRUE(limiter.Allow(suppressed));  // a new window reports what was held back
    EXPECT_EQ(suppressed, 6u);
    EXPECT_EQ(limiter.Suppressed(), 0u);
}

TEST(LogRateLimiter, PrintMentionsTheSuppressedLinesBeforeTheNextOne) {
    LogRateLimiter limiter(1, milliseconds(1000));
    Clock::time_point now{std::chrono::hours(1)};
    limiter.SetClock([&] { return now; });
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int printed = 0;
    auto line = [&] {
        ++printed;
        std::fprintf(out, "line\n");
    };
    // With a burst of 1 the first line prints, the next two are suppressed, and the fourth, a
    // window later, prints after the note on the two.
    limiter.Print(line, out);
    limiter.Print(line, out);
    limiter.Print(line, out);
    now += milliseconds(1000);
    limiter.Print(line, out);
    EXPECT_EQ(printed, 2);
    std::rewind(out);
    char text[256] = {};
    size_t const count = std::fread(text, 1, sizeof text - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(text, count), "line\n(2 similar lines suppressed)\nline\n");
}

TEST(LogRateLimiter, ProtobufLinesAPeerCausesAreLimitedToo) {
    // The handler in place is kept and restored below, so that later tests log as before.
    google::protobuf::LogHandler* const previous = google::protobuf::SetLogHandler(nullptr);
    LogRateLimiter::LimitProtobufLogs();
    // A text field that is no UTF-8: the parser prints a line for each such message.
    std::string const invalid = std::string("\x0a\x02\xff\xfe", 4);
    testing::internal::CaptureStderr();
    // Each parse could print a line; the limiter must let at least one through but no more than
    // ten.
    for (int i = 0; i < 50; ++i) {
        Tamrix::Api::Session::CreateSessionInfo info;
        info.ParseFromString(invalid);
    }
    std::string const output = testing::internal::GetCapturedStderr();
    google::protobuf::SetLogHandler(previous);
    size_t lines = 0;
    for (char c : output) lines += c == '\n';
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u) << output;
    EXPECT_NE(output.find("[libprotobuf ERROR"), std::string::npos);
}

}  // namespace

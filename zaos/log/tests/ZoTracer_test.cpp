/*
 * Tests ZoTracer's channel mask, where a channel number counts modulo 32, and its switch from
 * standard output to a trace file and back. A child process checks that a slowly read pipe still
 * gets every line whole and in order under a 1 ms tick. The last test checks how long trace paths
 * and long lines are cut.
 */
#include "zaos/log/ZoTracer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "zaos/log/tests/SlowConsole.h"
#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"

ZoTracer Tracer;

namespace {

// The name is appended straight after TempDir(), so it relies on that directory string ending in a
// separator.
std::string TempPath(char const* name) {
    return std::string(::testing::TempDir()) + name;
}

TEST(ZoTracer, TracesOnlyActiveChannelsModulo32) {
    ZoTracer tracer;
    tracer.SetChannelsActive(1u << 3);
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(3, "x=%d", 5);
    // Channel 35 passes the mask 1u << 3 because 35 mod 32 is 3, yet the printed prefix keeps 35.
    tracer.TraceOut(35, "y");
    tracer.TraceOut(4, "never");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[3] x=5\n[35] y\n");

    tracer.SetChannelsInactive(1u << 3);
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(3, "off");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(ZoTracer, AppendsToTraceFileThenReturnsToStdout) {
    std::string const path = TempPath("zotracer_append.txt");
    // Lines written to the trace file are expected to be appended, so a leftover file from an
    // earlier run is removed first.
    std::remove(path.c_str());
    ZoTracer tracer;
    tracer.SetChannelsActive(0xFFFFFFFFu);
    tracer.SetTraceFile(path.c_str());
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(1, "a");
    tracer.TraceOut(2, "b %s", "c");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ReadFile(path), "[1] a\n[2] b c\n");

    // An empty path sends output back to standard output.
    tracer.SetTraceFile("");
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(1, "back");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[1] back\n");
    std::remove(path.c_str());
}

// Standard output is a pipe read slowly and the tracing thread takes a device program's 1 ms
// tick (a handler without SA_RESTART): writes to the full pipe wait and the tick ends them.
// Every line still comes out whole, in order.
TEST(ZoTracer, LinesReachASlowReaderWholeUnderATick) {
    constexpr int kLines = 1500;
    std::string const pad(90, 'p');
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        char line[32];
        snprintf(line, sizeof line, "[0] line %05d ", i);
        expected += line + pad + "\n";
    }
    ChildResult const result = RunInChild([&](int fd) {
        alarm(60);  // a hang ends the child, and the test fails
        ZoTracer tracer;
        tracer.SetChannelsActive(1);
        std::string const got = PrintedToASlowConsole(0, [&] {
            for (int i = 0; i < kLines; ++i) tracer.TraceOut(0, "line %05d %s", i, pad.c_str());
        });
        // The child returns "ok", or both byte counts so that a failure shows how much arrived.
        ChildWrite(fd, got == expected ? std::string("ok")
                                       : std::to_string(got.size()) + " bytes of " +
                                             std::to_string(expected.size()));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "ok");
}

TEST(ZoTracer, CutsLongPathsAndLongLines) {
    ZoTracer tracer;
    std::string const longPath(600, 'p');
    tracer.SetTraceFile(longPath.c_str());
    // A 600-character path is kept only up to its first 511 characters.
    EXPECT_EQ(std::string(tracer.TraceFile()), std::string(511, 'p'));

    tracer.SetTraceFile("");
    tracer.SetChannelsActive(1);
    std::string const huge(40000, 'x');
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(0, "%s", huge.c_str());
    std::string const out = ::testing::internal::GetCapturedStdout();
    // The whole output fills one line buffer less one byte: the "[0] " prefix, the text cut short,
    // and the newline still at the end.
    ASSERT_EQ(out.size(), static_cast<size_t>(ZoTracer::kLineBufferSize - 1));
    EXPECT_EQ(out.substr(0, 4), "[0] ");
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace

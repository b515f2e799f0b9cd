#include "zaos/log/ZoTracer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zaos/tests/ReadFile.h"

ZoTracer Tracer;

namespace {

std::string TempPath(char const* name) {
    return std::string(::testing::TempDir()) + name;
}

TEST(ZoTracer, TracesOnlyActiveChannelsModulo32) {
    ZoTracer tracer;
    tracer.SetChannelsActive(1u << 3);
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(3, "x=%d", 5);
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
    std::remove(path.c_str());
    ZoTracer tracer;
    tracer.SetChannelsActive(0xFFFFFFFFu);
    tracer.SetTraceFile(path.c_str());
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(1, "a");
    tracer.TraceOut(2, "b %s", "c");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ReadFile(path), "[1] a\n[2] b c\n");

    tracer.SetTraceFile("");
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(1, "back");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[1] back\n");
    std::remove(path.c_str());
}

TEST(ZoTracer, CutsLongPathsAndLongLines) {
    ZoTracer tracer;
    std::string const longPath(600, 'p');
    tracer.SetTraceFile(longPath.c_str());
    EXPECT_EQ(std::string(tracer.TraceFile()), std::string(511, 'p'));

    tracer.SetTraceFile("");
    tracer.SetChannelsActive(1);
    std::string const huge(40000, 'x');
    ::testing::internal::CaptureStdout();
    tracer.TraceOut(0, "%s", huge.c_str());
    std::string const out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.size(), static_cast<size_t>(ZoTracer::kLineBufferSize - 1));
    EXPECT_EQ(out.substr(0, 4), "[0] ");
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace

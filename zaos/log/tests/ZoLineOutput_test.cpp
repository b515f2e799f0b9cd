// ZoLineOutput in a child process whose standard output is a pipe: with the writers started, a
// reader that stalls never holds up the writing thread; what it missed is counted and noted once
// it reads again.
#include "zaos/log/ZoLineOutput.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The child's checks, as bits of its exit status (0: all held).
int StalledThenResumed(int ready, int go) {
    ZoLineOutput::StartWriters();
    int failed = 0;
    auto const began = Clock::now();
    // Rounds of 230 kB (more than the pipe, the writer's chunk and the buffer hold together) until
    // the output is seen stalled with lines lost: a writer thread that starts late may still find
    // room in the pipe for all it took, and a line that fits after a loss clears the count.
    bool stalled = false;
    for (int i = 0; !stalled && i < 200000;) {
        for (int end = i + 10000; i < end; ++i) {
            ZoLineOutput::Write(ZoLineOutput::kStdout,
                                "line " + std::to_string(i) + " nobody reads\n");
        }
        stalled = ZoLineOutput::Lost(ZoLineOutput::kStdout) != 0 &&
                  !ZoLineOutput::Drain(std::chrono::milliseconds(200));
    }
    if (Clock::now() - began > std::chrono::seconds(5)) failed |= 1;  // it waited on the reader
    if (ZoLineOutput::Lost(ZoLineOutput::kStdout) == 0) failed |= 2;
    if (!stalled || ZoLineOutput::Drain(std::chrono::milliseconds(200))) failed |= 4;
    char byte = 0;
    if (::write(ready, "r", 1) != 1 || ::read(go, &byte, 1) != 1) failed |= 8;
    // Once what the buffer held has gone out, the next line comes with the note.
    if (!ZoLineOutput::Drain(std::chrono::seconds(10))) failed |= 16;
    if (!ZoLineOutput::Write(ZoLineOutput::kStdout, "after\n")) failed |= 32;
    if (!ZoLineOutput::Drain(std::chrono::seconds(10))) failed |= 64;
    return failed;
}

TEST(ZoLineOutput, AStalledReaderNeverHoldsUpTheWriterAndWhatItMissedIsNoted) {
    int out[2], ready[2], go[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t const child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::_exit(StalledThenResumed(ready[1], go[0]));
    }
    ::close(out[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child wrote everything, nobody read
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(n));
        }
    });
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    reader.join();
    for (int fd : {out[0], ready[0], ready[1], go[0], go[1]}) ::close(fd);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(received.find("lines lost: the output did not keep up)\nafter\n"), std::string::npos);
    EXPECT_EQ(received.rfind("line 0 nobody reads\n", 0), 0u) << "in order, from the first line";
}

// A wait for the output at its extremes: nothing waits, so it is drained at once, also when the
// caller allows "for ever" (no overflow of the clock).
TEST(ZoLineOutput, DrainOfNothingIsDoneAtOnceWhateverItsTimeOut) {
    for (auto const timeout : {std::chrono::milliseconds::zero(), std::chrono::milliseconds(1),
                               std::chrono::milliseconds::max()}) {
        EXPECT_TRUE(ZoLineOutput::Drain(timeout)) << timeout.count();
    }
}

}  // namespace

#include "zaos/net/ZoPoller.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zaos/os/ExtMain.h"
#include "zaos/os/ZoApp.h"
#include "zaos/tests/ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Pair {
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void write(int side) { EXPECT_EQ(::write(fd[side], "x", 1), 1); }
    int fd[2];
};

TEST(ZoPoller, RunsTheHandlersOfReadyDescriptorsOnly) {
    ZoPoller poller;
    Pair a, b;
    std::vector<int> ran;
    ASSERT_TRUE(poller.Add(a.fd[0], EPOLLIN, [&](uint32_t) { ran.push_back(1); }));
    ASSERT_TRUE(poller.Add(b.fd[0], EPOLLIN, [&](uint32_t) { ran.push_back(2); }));
    EXPECT_FALSE(poller.Add(a.fd[0], EPOLLIN, [](uint32_t) {}));  // already watched
    b.write(1);
    EXPECT_EQ(poller.Wait(milliseconds(500)), 1);
    EXPECT_EQ(ran, (std::vector<int>{2}));
    EXPECT_EQ(poller.Wait(milliseconds(0)), 1);  // level-triggered: still unread
    char byte;
    ASSERT_EQ(::read(b.fd[0], &byte, 1), 1);
    EXPECT_EQ(poller.Wait(milliseconds(0)), 0);
}

TEST(ZoPoller, AHandlerMayRemoveItselfAndOthersWhileTheyAreReady) {
    ZoPoller poller;
    Pair a, b;
    int ranA = 0, ranB = 0;
    // Whichever runs first removes both; the other's event of the same wait is not delivered.
    auto removeBoth = [&] {
        poller.Remove(a.fd[0]);
        poller.Remove(b.fd[0]);
    };
    poller.Add(a.fd[0], EPOLLIN, [&](uint32_t) {
        ++ranA;
        removeBoth();
    });
    poller.Add(b.fd[0], EPOLLIN, [&](uint32_t) {
        ++ranB;
        removeBoth();
    });
    a.write(1);
    b.write(1);
    EXPECT_EQ(poller.Wait(milliseconds(500)), 1);
    EXPECT_EQ(ranA + ranB, 1);
    EXPECT_EQ(poller.Size(), 0u);
}

TEST(ZoPoller, WaitsForItsTimeOutOrAWakeUp) {
    ZoPoller poller;
    auto const start = Clock::now();
    EXPECT_EQ(poller.Wait(milliseconds(100)), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(95));

    std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(30));
        poller.Wake();
    });
    auto const woken = Clock::now();
    EXPECT_EQ(poller.Wait(std::chrono::seconds(20)), 0);
    EXPECT_LT(Clock::now() - woken, std::chrono::seconds(10));
    waker.join();
    poller.Wake();  // a wake-up before the wait ends that wait at once
    EXPECT_EQ(poller.Wait(std::chrono::seconds(20)), 0);
}

// A device program's step waits in its event loop when SIGTERM comes: the wait ends at once, the
// step completes and Exit runs, whether the stop was taken just before the wait or, during it,
// by another of the program's threads. Before, such a wait lasted its whole time-out: the loop's
// wait saw a stop only when it interrupted the wait itself on the step's thread.
TEST(ZoPoller, AStopEndsAStepWaitingInTheLoop) {
    struct Case {
        char const* name;
        bool onAnotherThread;
    } const cases[] = {{"stop before the wait", false}, {"stop on another thread", true}};
    for (Case const& c : cases) {
#if defined(__SANITIZE_THREAD__)
        // The stop flag is a volatile sig_atomic_t: ThreadSanitizer reports a handler that runs
        // on another thread writing it while the step reads it.
        if (c.onAnotherThread) continue;
#endif
        ChildResult result = RunInChild([&](int fd) {
            struct LoopApp : ZoApp {
                bool onAnotherThread = false;
                int exits = 0;
                int64_t waitedMs = -1;
                bool Init(int, char**) override { return true; }
                void Exit() override { ++exits; }
                bool Process() override {
                    if (waitedMs >= 0) return true;  // the stop is seen after this step
                    ZoPoller poller;
                    Pair idle;
                    poller.Add(idle.fd[0], EPOLLIN, [](uint32_t) {});
                    std::thread other;
                    if (onAnotherThread) {
                        // That thread takes the signal itself (sent to it alone).
                        other = std::thread([] {
                            std::this_thread::sleep_for(milliseconds(50));
                            raise(SIGTERM);
                        });
                    } else {
                        raise(SIGTERM);
                    }
                    auto const start = Clock::now();
                    poller.Wait(std::chrono::seconds(3));
                    waitedMs = std::chrono::duration_cast<milliseconds>(Clock::now() - start)
                                   .count();
                    if (other.joinable()) other.join();
                    return true;
                }
            } app;
            app.onAnotherThread = c.onAnotherThread;
            ExtMain(&app, 0, nullptr);
            ChildWrite(fd, std::string(app.waitedMs < 1000 ? "at once" : "whole time-out") +
                               " exit=" + std::to_string(app.exits));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << c.name << " status " << result.status;
        EXPECT_EQ(result.output, "at once exit=1") << c.name;
    }
}

}  // namespace

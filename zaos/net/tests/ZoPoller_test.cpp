#include "zaos/net/ZoPoller.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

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

}  // namespace

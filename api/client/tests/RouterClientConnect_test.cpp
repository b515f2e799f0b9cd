// RouterClient::connect() meeting the receiving side: a reconnection while a response function
// waits in a blocking call of its own, on the background thread or in the owner's poll. Every
// probe is bounded by a watchdog, so a hang fails instead of blocking the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/tests/ScriptedDevice.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"

namespace Tamrix {
namespace Api {
namespace {

using Testing::ScriptedDevice;
using namespace std::chrono_literals;

constexpr uint32_t kUid = (7u << 16) | 1u;

// Set on a thread while it is inside a send of the test.
thread_local bool insideSend = false;

// Aborts the run when the probe has not ended within `limit`.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread([this, limit] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!changed.wait_for(lock, limit, [&] { return ended; })) {
                  std::fprintf(stderr, "probe hung\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        changed.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::thread thread;
};

// Answers "async" requests only; the blocking call's answer never comes.
ScriptedDevice::Reply AnswerAsyncOnly(Frame const& request) {
    ScriptedDevice::Reply reply;
    if (request.payload() == "async") reply.frames.push_back(ScriptedDevice::Answer(request));
    return reply;
}

ScriptedDevice::Reply AnswerAll(Frame const& request) {
    ScriptedDevice::Reply reply;
    reply.frames.push_back(ScriptedDevice::Answer(request));
    return reply;
}

// A response function waits in a blocking call whose answer cannot come, while another thread
// reconnects: connect() ends that call with 2/50 and returns within its bound, instead of
// waiting out the blocking call's time-out. Parameter: the transport receives on a thread (the
// background thread runs the function) or is polled by its owner.
class ConnectWhileAFunctionWaits : public ::testing::TestWithParam<bool> {};

TEST_P(ConnectWhileAFunctionWaits, EndsTheWaitAndReturnsInTime) {
    Watchdog watchdog(60s);
    bool const threadMode = GetParam();
    ScriptedDevice first(AnswerAsyncOnly);
    ScriptedDevice second(AnswerAll);
    RouterClientOptions options;
    options.connectTimeoutMs = 1000;
    options.sendTimeoutMs = 1000;
    RouterClient client(std::make_unique<TransportClientTcp>(threadMode), options);
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    std::atomic<bool> waiting{false};
    std::atomic<int> ended{0};
    std::atomic<uint32_t> code{0};
    client.sendWithTimeout("async", 1, kUid, 0, 30000, [&](Frame const&) {
        RouterClientSendOptions call;
        call.timeoutMs = 20000;
        waiting = true;
        try {
            client.call("blocking", kUid, call);
        } catch (ZDetailedException const& e) {
            code = e.getErrorRecord().getError().sub_error_code();
        }
        ++ended;
    });
    std::atomic<bool> polling{!threadMode};
    std::thread owner([&] {
        while (polling) client.processReceive(10000);
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the nested call is waiting for its answer
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.connect("127.0.0.1", second.port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // bound: 2 x 1 s, noise aside
    for (int i = 0; i < 1000 && ended == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(code.load(), 50u);
    RouterClientSendOptions call;
    call.timeoutMs = 5000;
    EXPECT_NO_THROW(client.call("after", kUid, call));
    polling = false;
    owner.join();
}

INSTANTIATE_TEST_SUITE_P(ThreadAndOwner, ConnectWhileAFunctionWaits, ::testing::Bool());

// Another thread is stuck in a send to a device that stopped reading: connect() closes the old
// connection, which wakes that sender, and returns within its bound; the stuck call ends once
// with 2/50, off the sending thread, and the new connection answers.
TEST(RouterClientConnect, WhileASenderIsStuckOnAFullSocket) {
    Watchdog watchdog(60s);
    auto stopReading = [](Frame const&) {
        ScriptedDevice::Reply reply;
        reply.next = ScriptedDevice::Next::kStopReading;
        return reply;
    };
    ScriptedDevice first(stopReading);
    ScriptedDevice second(AnswerAll);
    RouterClientOptions options;
    options.connectTimeoutMs = 1000;
    options.sendTimeoutMs = 30000;
    RouterClient client(std::make_unique<TransportClientTcp>(true), options);
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    std::string const big(8u << 20, 'x');
    std::atomic<int> ended{0};
    std::atomic<uint32_t> code{0};
    std::atomic<int> inlineRuns{0};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (int i = 0; i < 4; ++i) {
            insideSend = true;
            Error const result =
                client.sendWithTimeout(big, 1, kUid, 0, 30000, [&, i](Frame const& frame) {
                    inlineRuns += insideSend ? 1 : 0;
                    if (i == 3) code = HeaderWords::SubErrorCode(frame.header().frame_info());
                    ++ended;
                });
            insideSend = false;
        }
        sent = true;
    });
    std::this_thread::sleep_for(500ms);  // the sender is stuck on the full socket by now
    EXPECT_FALSE(sent.load());
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.connect("127.0.0.1", second.port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    sender.join();
    for (int i = 0; i < 1000 && ended < 4; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(inlineRuns.load(), 0);
    RouterClientSendOptions call;
    call.timeoutMs = 5000;
    EXPECT_NO_THROW(client.call("after", kUid, call));
}

// Two connects, a disconnect and calls at once, from several threads and from a response
// function: nothing hangs, every call ends once. It hung now and then while one connect()
// ending let receiving restart under another one still reconnecting.
TEST(RouterClientConnect, ConnectsDisconnectsAndCallsRace) {
    Watchdog watchdog(120s);
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    for (int i = 0; i < 6; ++i) devices.push_back(std::make_unique<ScriptedDevice>(AnswerAll));
    RouterClientOptions options;
    options.connectTimeoutMs = 1000;
    options.sendTimeoutMs = 1000;
    options.callbackTimeoutMs = 2000;
    RouterClient client(std::make_unique<TransportClientTcp>(true), options);
    ASSERT_TRUE(client.connect("127.0.0.1", devices[0]->port));
    std::atomic<int> ended{0};
    std::atomic<int> started{0};
    std::atomic<bool> done{false};
    std::atomic<size_t> next{1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                ++started;
                client.sendWithTimeout("x", 1, kUid, 0, 2000, [&](Frame const&) {
                    if ((ended.fetch_add(1) % 37) == 0) {
                        client.connect("127.0.0.1", devices[next++ % devices.size()]->port);
                    }
                });
                RouterClientSendOptions call;
                call.timeoutMs = 200;
                try {
                    client.call("y", kUid, call);
                } catch (ZDetailedException const&) {
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            while (!done) {
                client.connect("127.0.0.1", devices[next++ % devices.size()]->port);
                std::this_thread::sleep_for(std::chrono::milliseconds(3 + t));
                if (t == 1) client.disconnect();
            }
        });
    }
    threads[0].join();
    threads[1].join();
    done = true;
    threads[2].join();
    threads[3].join();
    for (int i = 0; i < 1000 && ended < started; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), started.load());
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix

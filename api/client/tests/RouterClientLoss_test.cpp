// RouterClient under a lost connection, as applications meet it: callers that hold a lock of
// their own across the asynchronous sends, response functions that reconnect or call again,
// disconnects and destruction racing with the loss. Every call must end exactly once, never on
// the calling thread inside the call.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/TransportClientUdp.h"
#include "api/client/tests/ClientTesting.h"
#include "api/client/tests/ScriptedDevice.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"

namespace Tamrix {
namespace Api {
namespace {

using Testing::KeepsItsThread;
using Testing::ScriptedDevice;
using namespace std::chrono_literals;

constexpr uint32_t kUid = (7u << 16) | 1u;

// The calls of a test: each ends once, and records with what and whether it ran on the thread
// that was inside the call at the time.
class Endings {
public:
    explicit Endings(size_t calls) : counts(calls, 0), codes(calls, 0) {}

    // Marks the calling thread as inside a call until the guard goes.
    struct Inside {
        Inside() { inside = true; }
        ~Inside() { inside = false; }
    };

    std::function<void(Frame const&)> function(size_t call) {
        return [this, call](Frame const& frame) {
            end(call, HeaderWords::SubErrorCode(frame.header().frame_info()));
        };
    }
    void end(size_t call, uint32_t code) {
        std::lock_guard<std::mutex> lock(mutex);
        ++counts[call];
        codes[call] = code;
        inlineRuns += inside ? 1 : 0;
        changed.notify_all();
    }
    // Ends a call whose ending is looked at elsewhere.
    void endOutside(size_t call) {
        std::lock_guard<std::mutex> lock(mutex);
        ++counts[call];
        changed.notify_all();
    }
    bool waitAll(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (int count : counts) {
                if (count == 0) return false;
            }
            return true;
        });
    }
    // Every call ended exactly once, with one of the codes allowed.
    void expectOnce(std::vector<uint32_t> const& allowed) {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < counts.size(); ++i) {
            EXPECT_EQ(counts[i], 1) << "call " << i;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), codes[i]), allowed.end())
                << "call " << i << " ended with " << codes[i];
        }
        EXPECT_EQ(inlineRuns, 0);
    }
    int count(size_t call) {
        std::lock_guard<std::mutex> lock(mutex);
        return counts[call];
    }
    uint32_t code(size_t call) {
        std::lock_guard<std::mutex> lock(mutex);
        return codes[call];
    }

    static thread_local bool inside;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> counts;
    std::vector<uint32_t> codes;
    int inlineRuns = 0;
};
thread_local bool Endings::inside = false;

// Reads the error through a shared future, which holds the result until the error was read:
// std::future::get() lets the result go before the catch runs, and ThreadSanitizer cannot see
// that the C++ runtime keeps a thrown exception alive meanwhile (it would report the read
// against the completing thread's release of the result).
uint32_t SubCodeOf(std::future<Frame>& future) {
    std::shared_future<Frame> const result = future.share();
    try {
        Frame const frame = result.get();
        return HeaderWords::SubErrorCode(frame.header().frame_info());
    } catch (ZDetailedException const& e) {
        return e.getErrorRecord().getError().sub_error_code();
    } catch (...) {
        return 9999;
    }
}

RouterClientOptions ShortOptions() {
    RouterClientOptions options;
    options.callbackTimeoutMs = 5000;
    options.sendTimeoutMs = 2000;
    options.connectTimeoutMs = 2000;
    return options;
}

// Answers every request; resets the connection at request `resetAt`.
ScriptedDevice::Script ResetAt(int resetAt) {
    auto seen = std::make_shared<std::atomic<int>>(0);
    return [seen, resetAt](Frame const& request) {
        ScriptedDevice::Reply reply;
        if (++*seen == resetAt) {
            reply.next = ScriptedDevice::Next::kReset;
        } else {
            reply.frames.push_back(ScriptedDevice::Answer(request, "ok"));
        }
        return reply;
    };
}

// Several threads send under one lock of their own, which their response functions take too,
// while the device resets the connection: no function runs inside a send, none deadlocks, each
// call ends once.
class LockAcrossSends : public ::testing::TestWithParam<bool> {};

TEST_P(LockAcrossSends, EveryCallEndsOnceOffTheCallingThread) {
    bool const threadMode = GetParam();
    ScriptedDevice device(ResetAt(40));
    RouterClient client(std::make_unique<TransportClientTcp>(threadMode), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));

    constexpr size_t kThreads = 4;
    constexpr size_t kPerThread = 60;
    Endings endings(kThreads * kPerThread);
    std::mutex appLock;
    std::vector<std::future<Frame>> futures(kThreads * kPerThread);
    std::atomic<bool> sending{true};
    std::thread poller;
    if (!threadMode) {
        poller = std::thread([&] {
            while (sending.load() || endings.count(0) == 0) {
                client.processReceive(2000);
            }
        });
    }
    std::vector<std::thread> senders;
    for (size_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (size_t i = 0; i < kPerThread; ++i) {
                size_t const call = t * kPerThread + i;
                std::lock_guard<std::mutex> held(appLock);
                Endings::Inside inside;
                auto const locking = [&, call](Frame const& frame) {
                    if (Endings::inside) {  // inside a send, with the lock held: record it
                        endings.end(call, HeaderWords::SubErrorCode(frame.header().frame_info()));
                        return;
                    }
                    std::lock_guard<std::mutex> take(appLock);
                    endings.end(call, HeaderWords::SubErrorCode(frame.header().frame_info()));
                };
                switch (call % 3) {
                    case 0:
                        client.sendWithTimeout("x", 1, kUid, 0, 3000, locking);
                        break;
                    case 1:
                        client.sendWithCallback("x", 1, kUid, 0, locking);
                        break;
                    default: {
                        RouterClientSendOptions options;
                        options.timeoutMs = 3000;
                        futures[call] = client.send("x", 1, kUid, 0, options);
                        endings.endOutside(call);  // the future is looked at below
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(endings.waitAll());
    sending = false;
    if (poller.joinable()) poller.join();
    endings.expectOnce({0, 50, 139});
    for (size_t call = 2; call < futures.size(); call += 3) {
        ASSERT_TRUE(futures[call].valid());
        ASSERT_EQ(futures[call].wait_for(10s), std::future_status::ready);
        uint32_t const code = SubCodeOf(futures[call]);
        EXPECT_TRUE(code == 0 || code == 50 || code == 139) << code;
    }
    EXPECT_FALSE(client.isConnected());
}

INSTANTIATE_TEST_SUITE_P(ThreadAndOwner, LockAcrossSends, ::testing::Bool());

// A response function ended by the loss reconnects to a second device and makes a blocking
// call and a new send from inside itself.
TEST(RouterClientLoss, ResponseFunctionReconnectsAndCallsAgain) {
    ScriptedDevice first(ResetAt(1));
    ScriptedDevice second(ResetAt(1000));
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));

    Endings endings(2);
    std::atomic<bool> reconnected{false};
    std::atomic<bool> called{false};
    {
        Endings::Inside inside;
        client.sendWithTimeout("x", 1, kUid, 0, 3000, [&](Frame const& frame) {
            endings.end(0, HeaderWords::SubErrorCode(frame.header().frame_info()));
            reconnected = client.connect("127.0.0.1", second.port);
            RouterClientSendOptions options;
            options.timeoutMs = 3000;
            try {
                Frame const answer = client.call("y", kUid, options);
                called = answer.payload() == "ok";
            } catch (std::exception const& e) {
                ADD_FAILURE() << e.what();
            }
            client.sendWithTimeout("z", 1, kUid, 0, 3000, endings.function(1));
        });
    }
    ASSERT_TRUE(endings.waitAll());
    endings.expectOnce({0, 50});
    EXPECT_EQ(endings.code(0), 50u);
    EXPECT_TRUE(reconnected.load());
    EXPECT_TRUE(called.load());
    EXPECT_EQ(endings.code(1), 0u);
}

// A response function disconnects while other calls are pending: they end once, with 2/50.
TEST(RouterClientLoss, ResponseFunctionDisconnects) {
    auto script = [](Frame const& request) {
        ScriptedDevice::Reply reply;
        if (request.payload() == "first") reply.frames.push_back(ScriptedDevice::Answer(request));
        return reply;
    };
    ScriptedDevice device(script);
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    Endings endings(11);
    for (size_t i = 1; i < 11; ++i) {
        Endings::Inside inside;
        client.sendWithTimeout("later", 1, kUid, 0, 4000, endings.function(i));
    }
    {
        Endings::Inside inside;
        client.sendWithTimeout("first", 1, kUid, 0, 4000, [&](Frame const& frame) {
            client.disconnect();
            endings.end(0, HeaderWords::SubErrorCode(frame.header().frame_info()));
        });
    }
    ASSERT_TRUE(endings.waitAll(3s));
    endings.expectOnce({0, 50});
}

// disconnect() and connect() from another thread race with senders that see the loss.
TEST(RouterClientLoss, DisconnectRacesWithSendsThatSeeTheLoss) {
    constexpr int kRounds = 5;
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    for (int i = 0; i < kRounds; ++i)
        devices.push_back(std::make_unique<ScriptedDevice>(ResetAt(5)));
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", devices[0]->port));

    constexpr size_t kCalls = 400;
    Endings endings(kCalls);
    std::atomic<size_t> next{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            for (size_t call; (call = next++) < kCalls;) {
                Endings::Inside inside;
                client.sendWithTimeout("x", 1, kUid, 0, 3000, endings.function(call));
                std::this_thread::sleep_for(100us);
            }
        });
    }
    for (int i = 1; i < kRounds; ++i) {
        std::this_thread::sleep_for(5ms);
        client.disconnect();
        client.connect("127.0.0.1", devices[i]->port);
    }
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(endings.waitAll());
    endings.expectOnce({0, 50, 139});
}

// Owner-polled transport: the send that sees the loss defers the pending functions to the
// owner's next poll; the owner never polls again. disconnect() (or the destructor) ends them,
// once each, with 2/50.
class OwnerNeverPolls : public ::testing::TestWithParam<bool> {};

TEST_P(OwnerNeverPolls, DeferredFunctionsEndAtDisconnectOrDestruction) {
    bool const destroy = GetParam();
    auto script = [](Frame const& request) {
        ScriptedDevice::Reply reply;
        if (request.payload() == "reset") reply.next = ScriptedDevice::Next::kReset;
        return reply;
    };
    ScriptedDevice device(script);
    auto client =
        std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(false), ShortOptions());
    ASSERT_TRUE(client->connect("127.0.0.1", device.port));
    Endings endings(6);
    for (size_t i = 0; i < 5; ++i) {
        Endings::Inside inside;
        client->sendWithTimeout("pending", 1, kUid, 0, 60000, endings.function(i));
    }
    {
        Endings::Inside inside;
        client->sendWithTimeout("reset", 1, kUid, 0, 60000, endings.function(5));
    }
    while (device.requests.load() < 6) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    // A send now meets the reset connection and is the first to see the loss.
    Error sendResult;
    for (int i = 0; i < 50 && client->isConnected(); ++i) {
        Endings::Inside inside;
        sendResult = client->sendWithTimeout("after", 1, kUid, 0, 60000, {});
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(client->isConnected());
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(endings.count(i), 0) << "ran inside a send";
    if (destroy) {
        client.reset();
    } else {
        client->disconnect();
    }
    EXPECT_TRUE(endings.waitAll(1s));
    endings.expectOnce({50});
}

INSTANTIATE_TEST_SUITE_P(DisconnectAndDestroy, OwnerNeverPolls, ::testing::Bool());

// Destroying the client while the loss's functions wait for the receiving side.
TEST(RouterClientLoss, DestroyedWhileFunctionsAreDeferred) {
    for (int round = 0; round < 20; ++round) {
        ScriptedDevice device(ResetAt(3));
        auto client = std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(true),
                                                     ShortOptions());
        ASSERT_TRUE(client->connect("127.0.0.1", device.port));
        Endings endings(30);
        for (size_t i = 0; i < 30; ++i) {
            Endings::Inside inside;
            client->sendWithTimeout("x", 1, kUid, 0, 60000, endings.function(i));
        }
        client.reset();
        ASSERT_TRUE(endings.waitAll(1s));
        endings.expectOnce({0, 50, 139});
    }
}

// A transport connected before the hand-over: the client takes its receiving over but counts
// as connected only once its own connect() succeeded; until then every call ends once with 2/50,
// off the calling thread.
TEST(RouterClientLoss, ConnectedTransportHandedOverWithoutConnect) {
    auto answer = [](Frame const& request) {
        ScriptedDevice::Reply reply;
        reply.frames.push_back(ScriptedDevice::Answer(request));
        return reply;
    };
    ScriptedDevice device(answer);
    auto transport = std::make_unique<TransportClientTcp>(true);
    ASSERT_TRUE(transport->connect("127.0.0.1", device.port));
    size_t const threads = Testing::ThreadsOfThisProcess();
    RouterClient client(std::move(transport), ShortOptions());
    EXPECT_FALSE(client.transport().receivesOnOwnThread());
    EXPECT_EQ(Testing::ThreadsOfThisProcess(), threads);  // the client's thread for the transport's
    EXPECT_FALSE(client.isConnected());
    Endings endings(3);
    {
        Endings::Inside inside;
        client.sendWithTimeout("x", 1, kUid, 0, 60000, endings.function(0));
        client.sendWithCallback("x", 1, kUid, 0, endings.function(1));
        client.sendWithTimeout("x", 1, kUid, 0, 60000, endings.function(2));
    }
    ASSERT_TRUE(endings.waitAll(5s));
    endings.expectOnce({50});
    EXPECT_EQ(device.requests.load(), 0);
}

// A transport of the application's own that keeps its receive thread, connected and delivering
// a stream of notifications while the client takes it over: the client's functions reach the
// running thread safely, and once the client connected (elsewhere) its calls are answered.
TEST(RouterClientLoss, ConnectedTransportKeepingItsThreadHandedOverWhileItDelivers) {
    auto flooding = [](Frame const&) {
        ScriptedDevice::Reply reply;
        for (uint32_t i = 0; i < 3000; ++i) {
            reply.frames.push_back(ScriptedDevice::Notification(9, 1, i, "n"));
        }
        return reply;
    };
    auto answering = [](Frame const& request) {
        ScriptedDevice::Reply reply;
        reply.frames.push_back(ScriptedDevice::Answer(request));
        return reply;
    };
    ScriptedDevice first(flooding);
    ScriptedDevice second(answering);
    Testing::Inbox before;
    auto transport = std::make_unique<KeepsItsThread>();
    before.attach(*transport);
    ASSERT_TRUE(transport->connect("127.0.0.1", first.port));
    std::string const flood = ScriptedDevice::Answer(Frame(), "flood").SerializeAsString();
    uint32_t const length = static_cast<uint32_t>(flood.size());
    uint8_t* const buffer = transport->getTxBuffer(length);
    ASSERT_NE(buffer, nullptr);
    std::copy(flood.begin(), flood.end(), buffer);
    transport->send(reinterpret_cast<char const*>(buffer), length);
    ASSERT_TRUE(before.waitFrames(1));  // the transport's thread is delivering now
    RouterClient client(std::move(transport), ShortOptions());
    EXPECT_TRUE(client.transport().receivesOnOwnThread());
    ASSERT_TRUE(client.connect("127.0.0.1", second.port));
    std::promise<uint32_t> answered;
    client.sendWithTimeout("x", 1, kUid, 0, 5000, [&](Frame const& frame) {
        answered.set_value(HeaderWords::SubErrorCode(frame.header().frame_info()));
    });
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
}

// UDP: the device's socket is gone, datagrams are refused; another thread reconnects to a new
// device while sends go on.
TEST(RouterClientLoss, UdpServerGoneAndReconnectFromAnotherThread) {
    uint16_t gonePort = 0;
    int const gone = Testing::LoopbackSocket(SOCK_DGRAM, gonePort);
    ASSERT_GE(gone, 0);
    RouterClient client(std::make_unique<TransportClientUdp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", gonePort));
    ::close(gone);
    constexpr size_t kCalls = 200;
    Endings endings(kCalls);
    std::atomic<size_t> next{0};
    std::thread sender([&] {
        for (size_t call; (call = next++) < kCalls;) {
            Endings::Inside inside;
            client.sendWithTimeout("x", 1, kUid, 0, 1500, endings.function(call));
            std::this_thread::sleep_for(200us);
        }
    });
    uint16_t livePort = 0;
    int const live = Testing::LoopbackSocket(SOCK_DGRAM, livePort);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(3ms);
        client.connect("127.0.0.1", i % 2 ? livePort : gonePort);
    }
    sender.join();
    ASSERT_TRUE(endings.waitAll());
    endings.expectOnce({0, 50, 131, 139});
    ::close(live);
}

// The device's port is gone and the owner does not poll: the send that meets the refusal
// reports the loss. It ends with 2/50, and the call pending before ends with 2/50 at the owner's
// next step instead of by its time-out.
TEST(RouterClientLoss, UdpSendThatSeesTheDeviceGoneReportsTheLoss) {
    uint16_t gonePort = 0;
    int const gone = Testing::LoopbackSocket(SOCK_DGRAM, gonePort);
    ASSERT_GE(gone, 0);
    RouterClient client(std::make_unique<TransportClientUdp>(false), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", gonePort));
    ::close(gone);
    Endings endings(2);
    uint32_t refused = 0;
    {
        Endings::Inside inside;
        client.sendWithTimeout("pending", 1, kUid, 0, 60000, endings.function(0));
        std::this_thread::sleep_for(20ms);  // the refusal of the first datagram is back
        refused = client.sendWithTimeout("x", 1, kUid, 0, 60000, endings.function(1))
                      .sub_error_code();
    }
    EXPECT_EQ(refused, 50u);
    EXPECT_FALSE(client.isConnected());
    client.processReceive(0);
    ASSERT_TRUE(endings.waitAll(0s));
    endings.expectOnce({50});
}

// All ids pending: the next call fails with 2/20 without touching them; a disconnect ends
// all of them once.
TEST(RouterClientLoss, AllIdsPendingThenDisconnect) {
    auto quiet = [](Frame const&) { return ScriptedDevice::Reply{}; };
    ScriptedDevice device(quiet);
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    constexpr size_t kIds = 65536;
    Endings endings(kIds + 2);
    for (size_t i = 0; i < kIds; ++i) {
        Endings::Inside inside;
        Error const e = client.sendWithTimeout("", 1, kUid, 0, 120000, endings.function(i));
        ASSERT_EQ(e.sub_error_code(), 0u) << i;
    }
    {
        Endings::Inside inside;
        Error const e = client.sendWithTimeout("", 1, kUid, 0, 120000, endings.function(kIds));
        EXPECT_EQ(e.sub_error_code(), 20u);
        RouterClientSendOptions options;
        options.timeoutMs = 120000;
        std::future<Frame> future = client.send("", 1, kUid, 0, options);
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(SubCodeOf(future), 20u);
        EXPECT_THROW(client.call("", kUid, options), ZDetailedException);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(endings.count(kIds), 1);
    EXPECT_EQ(endings.code(kIds), 20u);
    EXPECT_EQ(endings.count(0), 0);
    client.disconnect();
    endings.end(kIds + 1, 50);
    ASSERT_TRUE(endings.waitAll(20s));
    endings.expectOnce({20, 50});
}

// Futures taken after the loss end with 2/50 at once.
TEST(RouterClientLoss, FuturesAfterTheLoss) {
    ScriptedDevice device(ResetAt(1));
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    RouterClientSendOptions options;
    options.timeoutMs = 60000;
    std::future<Frame> first = client.send("x", 1, kUid, 0, options);
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(SubCodeOf(first), 50u);
    for (int i = 0; i < 5; ++i) {
        std::future<Frame> later = client.send("x", 1, kUid, 0, options);
        ASSERT_EQ(later.wait_for(1s), std::future_status::ready);
        EXPECT_EQ(SubCodeOf(later), 50u);
    }
}

// The transport keeps its thread; the device resets while senders hold their lock: the
// functions the loss ended run once, off the calling threads, and a blocking call from a
// response function is refused at once with 2/1.
TEST(RouterClientLoss, TransportKeepingItsThread) {
    ScriptedDevice device(ResetAt(30));
    RouterClient client(std::make_unique<KeepsItsThread>(), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    std::atomic<uint32_t> refusedWith{0};
    Endings endings(121);
    {
        Endings::Inside inside;
        client.sendWithTimeout("x", 1, kUid, 0, 3000, [&](Frame const& frame) {
            RouterClientSendOptions options;
            options.timeoutMs = 3000;
            try {
                client.call("y", kUid, options);
            } catch (ZDetailedException const& e) {
                refusedWith = e.getErrorRecord().getError().sub_error_code();
            }
            endings.end(120, HeaderWords::SubErrorCode(frame.header().frame_info()));
        });
    }
    for (int i = 0; i < 5000 && endings.count(120) == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(endings.code(120), 0u);
    EXPECT_EQ(refusedWith.load(), 1u);
    std::mutex appLock;
    std::vector<std::thread> senders;
    for (size_t t = 0; t < 3; ++t) {
        senders.emplace_back([&, t] {
            for (size_t i = 0; i < 40; ++i) {
                std::lock_guard<std::mutex> held(appLock);
                Endings::Inside inside;
                client.sendWithTimeout("x", 1, kUid, 0, 3000, endings.function(t * 40 + i));
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(endings.waitAll());
    endings.expectOnce({0, 50, 139});
}

// A function the loss ended reconnects from the receiving side while other ended functions
// still wait for their call.
TEST(RouterClientLoss, EndedFunctionReconnects) {
    ScriptedDevice first(ResetAt(6));
    ScriptedDevice second(ResetAt(1000));
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    Endings endings(10);
    std::atomic<bool> reconnected{false};
    std::atomic<bool> once{false};
    for (size_t i = 0; i < 9; ++i) {
        Endings::Inside inside;
        client.sendWithTimeout("x", 1, kUid, 0, 3000, [&, i](Frame const& frame) {
            uint32_t const code = HeaderWords::SubErrorCode(frame.header().frame_info());
            if (code == 50 && !once.exchange(true)) {
                reconnected = client.connect("127.0.0.1", second.port);
                client.sendWithTimeout("again", 1, kUid, 0, 3000, endings.function(9));
            }
            endings.end(i, code);
        });
    }
    ASSERT_TRUE(endings.waitAll());
    endings.expectOnce({0, 50, 139});  // a send still on the replaced connection fails
    EXPECT_TRUE(reconnected.load());
    EXPECT_EQ(endings.code(9), 0u);
}

// Destroying the client while a response function on the receiving thread sends again: the
// new call ends once too.
TEST(RouterClientLoss, DestroyedWhileAFunctionSendsAgain) {
    for (int round = 0; round < 10; ++round) {
        auto answer = [](Frame const& request) {
            ScriptedDevice::Reply reply;
            if (request.payload() == "first")
                reply.frames.push_back(ScriptedDevice::Answer(request));
            return reply;
        };
        ScriptedDevice device(answer);
        auto client = std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(true),
                                                     ShortOptions());
        ASSERT_TRUE(client->connect("127.0.0.1", device.port));
        Endings endings(3);
        std::atomic<bool> running{false};
        RouterClient* raw = client.get();
        {
            Endings::Inside inside;
            client->sendWithTimeout("pending", 1, kUid, 0, 60000, endings.function(2));
            client->sendWithTimeout("first", 1, kUid, 0, 60000, [&, raw](Frame const& frame) {
                running = true;
                std::this_thread::sleep_for(50ms);
                raw->sendWithTimeout("again", 1, kUid, 0, 60000, endings.function(1));
                endings.end(0, HeaderWords::SubErrorCode(frame.header().frame_info()));
            });
        }
        while (!running.load()) std::this_thread::sleep_for(1ms);
        client.reset();
        ASSERT_TRUE(endings.waitAll(2s)) << "round " << round << " " << endings.count(1);
        endings.expectOnce({0, 50});
    }
}

// A function that disconnect() or the destructor ends with 2/50 sends again, as a function that
// retries on failure does: the retry sees the loss and ends once too, on the receiving side
// after disconnect(), and before the destructor returns, when no receiving side is left.
// Parameters: the transport receives on a thread (else its owner polls) and the client is
// destroyed (else disconnected).
class RetryFromAFunctionTheClientEnded
    : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(RetryFromAFunctionTheClientEnded, EndsOnceBeforeItReturns) {
    bool const receiveThread = std::get<0>(GetParam());
    bool const destroy = std::get<1>(GetParam());
    auto quiet = [](Frame const&) { return ScriptedDevice::Reply{}; };
    ScriptedDevice device(quiet);
    auto client = std::make_unique<RouterClient>(
        std::make_unique<TransportClientTcp>(receiveThread), ShortOptions());
    RouterClient* const raw = client.get();
    ASSERT_TRUE(client->connect("127.0.0.1", device.port));
    Endings endings(2);
    std::atomic<uint32_t> retrySent{99};
    {
        Endings::Inside inside;
        client->sendWithTimeout("x", 1, kUid, 0, 60000, [&, raw](Frame const& frame) {
            {
                Endings::Inside insideTheRetry;
                retrySent = raw->sendWithTimeout("again", 1, kUid, 0, 60000, endings.function(1))
                                .sub_error_code();
            }
            endings.end(0, HeaderWords::SubErrorCode(frame.header().frame_info()));
        });
    }
    while (device.requests.load() < 1) std::this_thread::sleep_for(1ms);
    if (destroy) {
        client.reset();
        EXPECT_TRUE(endings.waitAll(0s)) << "the retry did not end before the destructor returned";
    } else {
        client->disconnect();
        // The retry ends on the receiving side: the thread, or the owner's next step.
        if (!receiveThread) client->processReceive(0);
        EXPECT_TRUE(endings.waitAll(2s)) << "the retry was never ended";
    }
    EXPECT_EQ(retrySent.load(), 50u);
    endings.expectOnce({50});
}

INSTANTIATE_TEST_SUITE_P(ThreadOrOwner, RetryFromAFunctionTheClientEnded,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Blocking callers and senders together while the device resets, `rounds` times: every call
// ends once, as the loss ends it (or with its answer, or its send failed), never by its
// time-out.
void BlockingCallersAndSendersDuringTheLoss(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ScriptedDevice device(ResetAt(25));
        RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
        ASSERT_TRUE(client.connect("127.0.0.1", device.port));
        constexpr size_t kCalls = 120;
        Endings endings(kCalls);
        std::atomic<size_t> next{0};
        std::mutex appLock;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (size_t call; (call = next++) < kCalls;) {
                    if (t % 2 == 0) {
                        RouterClientSendOptions options;
                        options.timeoutMs = 3000;
                        uint32_t code = 0;
                        try {
                            client.call("x", kUid, options);
                        } catch (ZDetailedException const& e) {
                            code = e.getErrorRecord().getError().sub_error_code();
                        }
                        endings.end(call, code);
                    } else {
                        std::lock_guard<std::mutex> held(appLock);
                        Endings::Inside inside;
                        client.sendWithTimeout("x", 1, kUid, 0, 3000, endings.function(call));
                    }
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        ASSERT_TRUE(endings.waitAll());
        endings.expectOnce({0, 50, 139});
    }
}

TEST(RouterClientLoss, BlockingCallersAndSendersDuringTheLoss) {
    BlockingCallersAndSendersDuringTheLoss(5);
}

// The same on a machine whose cores are all busy, as a loaded CI machine is: four clients at
// once beside spinning threads, so that threads are preempted between any two steps and a
// wake-up of the receiving side that goes astray shows.
TEST(RouterClientLoss, BlockingCallersAndSendersDuringTheLossOnABusyMachine) {
    std::atomic<bool> busy{true};
    std::vector<std::thread> threads;
    unsigned const cores = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
        threads.emplace_back([&] {
            while (busy.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
        clients.emplace_back([] { BlockingCallersAndSendersDuringTheLoss(25); });
    }
    for (std::thread& client : clients) client.join();
    busy = false;
    for (std::thread& thread : threads) thread.join();
}

// A response function that throws, ended by disconnect() or by the destructor: nothing leaves
// them.
class ThrowingFunction : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(ThrowingFunction, EndedByDisconnectOrDestructor) {
    int const how = std::get<0>(GetParam());  // 0 disconnect, 1 destructor, 2 connect elsewhere
    bool const standard = std::get<1>(GetParam());  // a std::exception, else an int
    auto quiet = [](Frame const&) { return ScriptedDevice::Reply{}; };
    ScriptedDevice device(quiet);
    ScriptedDevice other(quiet);
    auto client = std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(how != 1),
                                                 ShortOptions());
    ASSERT_TRUE(client->connect("127.0.0.1", device.port));
    Endings endings(2);
    client->sendWithTimeout("x", 1, kUid, 0, 60000, [&](Frame const& frame) {
        endings.end(0, HeaderWords::SubErrorCode(frame.header().frame_info()));
        if (standard) throw std::runtime_error("application failure");
        throw 7;
    });
    client->sendWithTimeout("x", 1, kUid, 0, 60000, endings.function(1));
    switch (how) {
        case 0:
            EXPECT_NO_THROW(client->disconnect());
            break;
        case 1:
            client.reset();
            break;
        default:
            EXPECT_NO_THROW(client->connect("127.0.0.1", other.port));
            break;
    }
    ASSERT_TRUE(endings.waitAll(2s));
    endings.expectOnce({50});
}

INSTANTIATE_TEST_SUITE_P(Ways, ThrowingFunction,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Bool()));

// Functions on the receiving side throw what is not a std::exception, on a receive thread and in
// the owner's step: an answered call's function, a timed-out one's, a notification function.
// Nothing leaves (the program would end), and the client serves on.
class ThrowingAnything : public ::testing::TestWithParam<bool> {};

TEST_P(ThrowingAnything, OnTheReceivingSideNothingLeaves) {
    bool const receiveThread = GetParam();
    auto script = [](Frame const& request) {
        ScriptedDevice::Reply reply;
        if (request.payload() == "quiet") return reply;
        reply.frames.push_back(ScriptedDevice::Notification(9, 1, 5, "n"));
        reply.frames.push_back(ScriptedDevice::Answer(request));
        return reply;
    };
    ScriptedDevice device(script);
    RouterClient client(std::make_unique<TransportClientTcp>(receiveThread), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        while (!receiveThread && !stop) client.processReceive(5000);
    });
    std::atomic<int> thrown{0};
    client.addNotificationCallback(9, [&](Frame&) -> Error {
        ++thrown;
        throw 1;
    });
    auto throwing = [&](Frame const&) {
        ++thrown;
        throw 2;
    };
    client.sendWithTimeout("x", 1, kUid, 0, 5000, throwing);
    client.sendWithTimeout("quiet", 1, kUid, 0, 0, throwing);
    for (int i = 0; i < 5000 && thrown < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_GE(thrown.load(), 3);
    std::promise<uint32_t> answered;
    client.sendWithTimeout("y", 1, kUid, 0, 5000, [&](Frame const& frame) {
        answered.set_value(HeaderWords::SubErrorCode(frame.header().frame_info()));
    });
    auto result = answered.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0u);
    stop = true;
    owner.join();
}

INSTANTIATE_TEST_SUITE_P(ThreadAndOwner, ThrowingAnything, ::testing::Bool());

// Two threads connect and disconnect at once while a third sends.
TEST(RouterClientLoss, ConnectsFromTwoThreadsWhileSending) {
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    for (int i = 0; i < 2; ++i) devices.push_back(std::make_unique<ScriptedDevice>(ResetAt(1000)));
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", devices[0]->port));
    constexpr size_t kCalls = 300;
    Endings endings(kCalls);
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (size_t call = 0; call < kCalls; ++call) {
            Endings::Inside inside;
            client.sendWithTimeout("x", 1, kUid, 0, 2000, endings.function(call));
            std::this_thread::sleep_for(100us);
        }
        done = true;
    });
    std::vector<std::thread> connectors;
    for (int t = 0; t < 2; ++t) {
        connectors.emplace_back([&, t] {
            while (!done.load()) {
                client.connect("127.0.0.1", devices[t]->port);
                std::this_thread::sleep_for(200us);
                client.disconnect();
            }
        });
    }
    sender.join();
    for (std::thread& connector : connectors) connector.join();
    ASSERT_TRUE(endings.waitAll());
    endings.expectOnce({0, 50, 131, 139});
}

// Zero time-outs end at once, off the calling thread.
TEST(RouterClientLoss, ZeroTimeOuts) {
    auto quiet = [](Frame const&) { return ScriptedDevice::Reply{}; };
    ScriptedDevice device(quiet);
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    Endings endings(1);
    {
        Endings::Inside inside;
        client.sendWithTimeout("x", 1, kUid, 0, 0, endings.function(0));
    }
    RouterClientSendOptions options;
    options.timeoutMs = 0;
    std::future<Frame> future = client.send("x", 1, kUid, 0, options);
    ASSERT_TRUE(endings.waitAll(2s));
    endings.expectOnce({131});
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(SubCodeOf(future), 131u);
}

// A response function running in a blocking caller's receive turn disconnects: the blocking
// call ends at once with 2/50, after the function returned. The owner does not poll, so the
// blocking caller is the only one receiving: with a background thread the function may run
// there instead, and the call then ends as soon as disconnect() ended it.
TEST(RouterClientLoss, FunctionInABlockingCallersTurnDisconnects) {
    auto script = [](Frame const& request) {
        ScriptedDevice::Reply reply;
        if (request.payload() == "blocking") {
            // The earlier request's answer comes now, while the blocking caller receives.
            Frame earlier = ScriptedDevice::Answer(request);
            uint32_t const id = HeaderWords::MessageId(request.header().message_info());
            earlier.mutable_header()->set_message_info(
                HeaderWords::ComposeMessageInfo(0, (id + 0xFFFF) & 0xFFFF));
            reply.frames.push_back(earlier);
        }
        return reply;
    };
    ScriptedDevice device(script);
    RouterClient client(std::make_unique<TransportClientTcp>(false), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    std::atomic<bool> disconnected{false};
    std::thread::id functionThread;
    client.sendWithTimeout("earlier", 1, kUid, 0, 60000, [&](Frame const&) {
        functionThread = std::this_thread::get_id();
        client.disconnect();
        disconnected = true;
    });
    RouterClientSendOptions options;
    options.timeoutMs = 5000;
    auto const start = std::chrono::steady_clock::now();
    uint32_t code = 0;
    try {
        client.call("blocking", kUid, options);
    } catch (ZDetailedException const& e) {
        code = e.getErrorRecord().getError().sub_error_code();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(disconnected.load());
    EXPECT_EQ(functionThread, std::this_thread::get_id());
    EXPECT_EQ(code, 50u);
}

// Owner-polled: a function the loss ended reconnects inside the owner's poll and sends again;
// futures taken after the loss end at once without a poll.
TEST(RouterClientLoss, OwnerPolledReconnectFromAFunction) {
    ScriptedDevice first(ResetAt(1));
    ScriptedDevice second(ResetAt(1000));
    RouterClient client(std::make_unique<TransportClientTcp>(false), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    Endings endings(2);
    std::atomic<bool> reconnected{false};
    RouterClientSendOptions options;
    options.timeoutMs = 60000;
    {
        Endings::Inside inside;
        client.sendWithTimeout("x", 1, kUid, 0, 60000, [&](Frame const& frame) {
            endings.end(0, HeaderWords::SubErrorCode(frame.header().frame_info()));
            std::future<Frame> later = client.send("x", 1, kUid, 0, options);
            EXPECT_EQ(later.wait_for(0s), std::future_status::ready);
            reconnected = client.connect("127.0.0.1", second.port);
            client.sendWithTimeout("again", 1, kUid, 0, 60000, endings.function(1));
        });
    }
    for (int i = 0; i < 500 && endings.count(1) == 0; ++i) client.processReceive(10000);
    ASSERT_TRUE(endings.waitAll(0s));
    endings.expectOnce({0, 50});
    EXPECT_EQ(endings.code(0), 50u);
    EXPECT_EQ(endings.code(1), 0u);
    EXPECT_TRUE(reconnected.load());
}

// The transport keeps its thread: a response function on it disconnects and reconnects.
TEST(RouterClientLoss, TransportThreadFunctionReconnects) {
    auto answer = [](Frame const& request) {
        ScriptedDevice::Reply reply;
        reply.frames.push_back(ScriptedDevice::Answer(request));
        return reply;
    };
    ScriptedDevice first(answer);
    ScriptedDevice second(answer);
    RouterClient client(std::make_unique<KeepsItsThread>(), ShortOptions());
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    Endings endings(3);
    std::atomic<bool> reconnected{false};
    client.sendWithTimeout("pending", 1, kUid, 0, 60000, endings.function(2));
    {
        Endings::Inside inside;
        client.sendWithTimeout("x", 1, kUid, 0, 60000, [&](Frame const& frame) {
            client.disconnect();
            reconnected = client.connect("127.0.0.1", second.port);
            client.sendWithTimeout("again", 1, kUid, 0, 60000, endings.function(1));
            endings.end(0, HeaderWords::SubErrorCode(frame.header().frame_info()));
        });
    }
    ASSERT_TRUE(endings.waitAll(5s));
    endings.expectOnce({0, 50});
    EXPECT_TRUE(reconnected.load());
    EXPECT_EQ(endings.code(1), 0u);
}

// A TCP transport handed over like the library's own, whose loss report reaches the client a
// while after a send found the connection lost, as when the reporting thread is preempted there.
class SlowSendLossReport : public KeepsItsThread {
public:
    bool handOverReceiving() override { return inner.handOverReceiving(); }
    int32_t processReceive(long waitUs) override { return inner.processReceive(waitUs); }
    void interruptReceive() override { inner.interruptReceive(); }
    bool sendBefore(char const* data, uint32_t length, Deadline deadline) override {
        Sending sending;
        return inner.sendBefore(data, length, deadline);
    }
    Sent sendWithin(char const* data, uint32_t length, Deadline startBy,
                    Deadline finishBy) override {
        Sending sending;
        return inner.sendWithin(data, length, startBy, finishBy);
    }
    void onConnectionLost(std::function<void()> callback) override {
        inner.onConnectionLost([this, callback = std::move(callback)] {
            if (sending) {
                lostInSend = true;
                std::this_thread::sleep_for(30ms);
            }
            callback();
        });
    }

    std::atomic<bool> lostInSend{false};

private:
    struct Sending {
        Sending() { sending = true; }
        ~Sending() { sending = false; }
    };
    static thread_local bool sending;
};
thread_local bool SlowSendLossReport::sending = false;

// Senders see the old connection reset while another thread connects to a fresh device: a late
// loss report of the old connection must not close the new one. Once connect() returned true,
// the client counts as connected, and a call on the fresh connection is answered. The device
// also resets in rounds where the receiving side sees the loss first; those pass either way.
TEST(RouterClientLoss, LossOfTheOldConnectionDoesNotEndTheNewOne) {
    constexpr int kRounds = 20;
    int lostInSend = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ScriptedDevice old(ResetAt(2));
        auto answer = [](Frame const& request) {
            ScriptedDevice::Reply reply;
            reply.frames.push_back(ScriptedDevice::Answer(request));
            return reply;
        };
        ScriptedDevice fresh(answer);
        auto transport = std::make_unique<SlowSendLossReport>();
        SlowSendLossReport const& slow = *transport;
        RouterClient client(std::move(transport), ShortOptions());
        ASSERT_TRUE(client.connect("127.0.0.1", old.port));
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t) {
            senders.emplace_back([&] {
                while (!stop.load()) client.sendWithTimeout("x", 1, kUid, 0, 2000, {});
            });
        }
        // Connects while a sender's report of the old connection's loss is still on its way.
        auto const limit = std::chrono::steady_clock::now() + 5s;
        while (!slow.lostInSend && client.isConnected() &&
               std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
        lostInSend += slow.lostInSend ? 1 : 0;
        bool const connected = client.connect("127.0.0.1", fresh.port);
        std::this_thread::sleep_for(50ms);  // longer than the report's delay
        stop = true;
        for (std::thread& sender : senders) sender.join();
        ASSERT_TRUE(connected);
        EXPECT_TRUE(client.isConnected());
        RouterClientSendOptions options;
        options.timeoutMs = 2000;
        EXPECT_NO_THROW(client.call("y", kUid, options));
    }
    RecordProperty("roundsLostInSend", lostInSend);
}

// A UDP device that goes away after every `every`-th request (its port refuses datagrams until
// it comes back a few milliseconds later) and answers the others.
class UdpDeviceLeavingEvery {
public:
    explicit UdpDeviceLeavingEvery(int every)
        : every(every), fd(Testing::LoopbackSocket(SOCK_DGRAM, port)) {
        worker = std::thread([this] { serve(); });
    }
    ~UdpDeviceLeavingEvery() {
        ending = true;
        worker.join();
        ::close(fd);
    }
    UdpDeviceLeavingEvery(UdpDeviceLeavingEvery const&) = delete;
    UdpDeviceLeavingEvery& operator=(UdpDeviceLeavingEvery const&) = delete;

    uint16_t port = 0;

private:
    void serve() {
        std::vector<char> buffer(70000);
        for (int seen = 0; !ending;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t const n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            Frame request;
            if (n <= 0 || !request.ParseFromArray(buffer.data(), static_cast<int>(n))) continue;
            if (++seen % every == 0) {
                ::close(fd);
                std::this_thread::sleep_for(2ms);
                fd = BoundTo(port);
                continue;
            }
            std::string const bytes = ScriptedDevice::Answer(request).SerializeAsString();
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }
    static int BoundTo(uint16_t port) {
        int const socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return socket;
    }

    int const every;
    std::atomic<bool> ending{false};
    int fd;
    std::thread worker;
};

enum class Mode { kTcpThread, kTcpOwner, kKeepsItsThread, kUdpThread, kUdpOwner };

// The device hangs up after every 40th request; four threads send small requests while a fifth
// reconnects whenever the client is not connected (nothing else connects or disconnects). A send
// cut off by the hang-up, and its function, end with 2/50 whichever side sees the loss first,
// never with 2/139, which is for a frame the transport refused; every function ends once.
class DeviceHangsUpEvery40thRequest : public ::testing::TestWithParam<Mode> {};

TEST_P(DeviceHangsUpEvery40thRequest, NoSendEndsAsRefused) {
    Mode const mode = GetParam();
    bool const udp = mode == Mode::kUdpThread || mode == Mode::kUdpOwner;
    bool const owned = mode == Mode::kTcpOwner || mode == Mode::kUdpOwner;
    auto hangUpEvery40th = [seen = std::make_shared<std::atomic<int>>(0)](Frame const& request) {
        ScriptedDevice::Reply reply;
        if (++*seen % 40 == 0) {
            reply.next = ScriptedDevice::Next::kHangUp;
        } else {
            reply.frames.push_back(ScriptedDevice::Answer(request));
        }
        return reply;
    };
    ScriptedDevice tcpDevice(hangUpEvery40th, true);
    UdpDeviceLeavingEvery udpDevice(40);
    uint16_t const port = udp ? udpDevice.port : tcpDevice.port;
    std::unique_ptr<ITransportClient> transport;
    if (mode == Mode::kKeepsItsThread) {
        transport = std::make_unique<KeepsItsThread>();
    } else if (udp) {
        transport = std::make_unique<TransportClientUdp>(!owned);
    } else {
        transport = std::make_unique<TransportClientTcp>(!owned);
    }
    RouterClientOptions options;
    options.callbackTimeoutMs = 2000;
    options.sendTimeoutMs = 1000;
    options.connectTimeoutMs = 1000;
    RouterClient client(std::move(transport), options);
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::atomic<int> ended{0};
    std::atomic<int> refusedSends{0};
    std::atomic<int> refusedFunctions{0};
    std::atomic<int> reconnects{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done) {
                ++sent;
                Error const result =
                    client.sendWithTimeout("x", 1, kUid, 0, 2000, [&](Frame const& frame) {
                        if (HeaderWords::SubErrorCode(frame.header().frame_info()) == 139) {
                            ++refusedFunctions;
                        }
                        ++ended;
                    });
                if (result.sub_error_code() == 139) ++refusedSends;
                if (result.sub_error_code() != 0) std::this_thread::yield();
            }
        });
    }
    threads.emplace_back([&] {
        while (!done) {
            if (client.isConnected()) {
                std::this_thread::sleep_for(100us);
            } else if (client.connect("127.0.0.1", port)) {
                ++reconnects;
            }
        }
    });
    std::atomic<bool> polling{owned};
    std::thread owner([&] {
        while (polling) client.processReceive(5000);
    });
    std::this_thread::sleep_for(3s);
    done = true;
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 1000 && ended < sent; ++i) std::this_thread::sleep_for(10ms);
    polling = false;
    owner.join();
    EXPECT_EQ(refusedSends.load(), 0);
    EXPECT_EQ(refusedFunctions.load(), 0);
    EXPECT_EQ(ended.load(), sent.load());
    EXPECT_GT(reconnects.load(), 0);
    RecordProperty("sends", sent.load());
    RecordProperty("reconnects", reconnects.load());
}

std::string NameOf(::testing::TestParamInfo<Mode> const& info) {
    static char const* const names[] = {"TcpThread", "TcpOwner", "KeepsItsThread", "UdpThread",
                                        "UdpOwner"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Modes, DeviceHangsUpEvery40thRequest,
                         ::testing::Values(Mode::kTcpThread, Mode::kTcpOwner, Mode::kKeepsItsThread,
                                           Mode::kUdpThread, Mode::kUdpOwner),
                         NameOf);

}  // namespace
}  // namespace Api
}  // namespace Tamrix

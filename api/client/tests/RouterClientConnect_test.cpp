// RouterClient::connect() meeting the receiving side: a reconnection while a response function
// waits in a blocking call of its own, on the background thread or in the owner's poll. Every
// probe is bounded by a watchdog, so a hang fails instead of blocking the run.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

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
#include "api/client/TransportClientUdp.h"
#include "api/client/tests/ClientTesting.h"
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
    // Far below the nested call's 20 s, with room for ThreadSanitizer on a loaded machine.
    options.connectTimeoutMs = 5000;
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);  // 5 s, noise aside; 20 s before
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
    // Far below the sender's 30 s; 1 s was seen too short under ThreadSanitizer on a loaded
    // machine.
    options.connectTimeoutMs = 5000;
    options.sendTimeoutMs = 30000;
    RouterClient client(std::make_unique<TransportClientTcp>(true), options);
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    // More than loopback's socket buffers can take at their largest, however the kernel tunes them.
    int const kFrames = 8;
    std::string const big(8u << 20, 'x');
    std::atomic<int> ended{0};
    std::atomic<uint32_t> code{0};
    std::atomic<int> inlineRuns{0};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (int i = 0; i < kFrames; ++i) {
            insideSend = true;
            Error const result =
                client.sendWithTimeout(big, 1, kUid, 0, 30000, [&, i](Frame const& frame) {
                    inlineRuns += insideSend ? 1 : 0;
                    if (i == kFrames - 1)
                        code = HeaderWords::SubErrorCode(frame.header().frame_info());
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
    for (int i = 0; i < 1000 && ended < kFrames; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), kFrames);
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

// A response function on the thread of a transport that keeps it calls connect() while another
// thread's connect() holds the transport and waits for that very thread: the function's
// connect() gives up at once instead of after its connectTimeoutMs, so the other one ends in
// time (it took the whole connectTimeoutMs, per such function, before).
TEST(RouterClientConnect, OnTheThreadOfATransportThatKeepsItDoesNotWaitForAnotherConnect) {
    Watchdog watchdog(90s);
    ScriptedDevice first(AnswerAll);
    ScriptedDevice second(AnswerAll);
    ScriptedDevice third(AnswerAll);
    RouterClientOptions options;
    options.connectTimeoutMs = 20000;
    options.sendTimeoutMs = 1000;
    RouterClient client(std::make_unique<Testing::KeepsItsThread>(), options);
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    std::atomic<bool> inFunction{false};
    std::atomic<bool> otherConnecting{false};
    std::atomic<int> connectedThere{-1};
    client.sendWithTimeout("x", 1, kUid, 0, 30000, [&](Frame const&) {
        inFunction = true;
        while (!otherConnecting) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);  // the other connect() waits for this thread by now
        connectedThere = client.connect("127.0.0.1", third.port) ? 1 : 0;
    });
    while (!inFunction) std::this_thread::sleep_for(1ms);
    auto const start = std::chrono::steady_clock::now();
    otherConnecting = true;
    EXPECT_TRUE(client.connect("127.0.0.1", second.port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // half the connect bound
    EXPECT_EQ(connectedThere.load(), 0);
    RouterClientSendOptions call;
    call.timeoutMs = 5000;
    EXPECT_NO_THROW(client.call("after", kUid, call));
    EXPECT_EQ(second.requests.load(), 1);
}

// The device hangs up while a call is pending on a transport that keeps its thread: the call's
// function gets 2/50 on that thread and tidies up (disconnect()) or reconnects (connect()) from
// there, while another thread connects, disconnects or destroys the client and so waits for
// that very thread. Everything ends within its bounds, and a connect() made in the function
// gives up at once.
enum class Other { kConnects, kDisconnects, kDestroys };
struct LossOnTheTransportThread {
    bool functionConnects;
    Other other;
};

std::string NameOf(::testing::TestParamInfo<LossOnTheTransportThread> const& info) {
    static char const* const others[] = {"WhileAnotherConnects", "WhileAnotherDisconnects",
                                         "WhileAnotherDestroys"};
    return std::string(info.param.functionConnects ? "Connects" : "Disconnects") +
           others[static_cast<int>(info.param.other)];
}

class FunctionEndedByALoss : public ::testing::TestWithParam<LossOnTheTransportThread> {};

TEST_P(FunctionEndedByALoss, OnTheTransportsThreadDoesNotWaitForAnotherThread) {
    Watchdog watchdog(60s);
    auto hangUp = [](Frame const&) {
        ScriptedDevice::Reply reply;
        reply.next = ScriptedDevice::Next::kHangUp;
        return reply;
    };
    ScriptedDevice device(hangUp);
    ScriptedDevice next(AnswerAll);
    ScriptedDevice elsewhere(AnswerAll);
    RouterClientOptions options;
    options.connectTimeoutMs = 20000;
    auto client = std::make_unique<RouterClient>(std::make_unique<Testing::KeepsItsThread>(),
                                                 options);
    RouterClient* const raw = client.get();
    ASSERT_TRUE(client->connect("127.0.0.1", device.port));
    std::atomic<bool> inFunction{false};
    std::atomic<bool> otherStarted{false};
    std::atomic<uint32_t> code{0};
    std::atomic<int> connectedThere{-1};
    std::atomic<long> functionMs{-1};
    client->sendWithCallback("x", 1, kUid, 0, [&](Frame const& frame) {
        code = HeaderWords::SubErrorCode(frame.header().frame_info());
        inFunction = true;
        while (!otherStarted) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);  // the other thread waits for this one by now
        auto const start = std::chrono::steady_clock::now();
        if (GetParam().functionConnects) {
            connectedThere = raw->connect("127.0.0.1", elsewhere.port) ? 1 : 0;
        } else {
            raw->disconnect();
        }
        functionMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
    });
    while (!inFunction) std::this_thread::sleep_for(1ms);
    otherStarted = true;
    auto const start = std::chrono::steady_clock::now();
    switch (GetParam().other) {
        case Other::kConnects:
            EXPECT_TRUE(client->connect("127.0.0.1", next.port));
            break;
        case Other::kDisconnects:
            client->disconnect();
            break;
        case Other::kDestroys:
            client.reset();
            break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // half the connect bound
    EXPECT_EQ(code.load(), 50u);
    EXPECT_GE(functionMs.load(), 0);
    EXPECT_LT(functionMs.load(), 10000);
    if (GetParam().functionConnects) {
        EXPECT_EQ(connectedThere.load(), 0);
    }
    if (GetParam().other == Other::kConnects) {
        RouterClientSendOptions call;
        call.timeoutMs = 5000;
        EXPECT_NO_THROW(client->call("after", kUid, call));
        EXPECT_EQ(next.requests.load(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FunctionEndedByALoss,
    ::testing::Values(LossOnTheTransportThread{false, Other::kConnects},
                      LossOnTheTransportThread{false, Other::kDisconnects},
                      LossOnTheTransportThread{false, Other::kDestroys},
                      LossOnTheTransportThread{true, Other::kConnects},
                      LossOnTheTransportThread{true, Other::kDisconnects},
                      LossOnTheTransportThread{true, Other::kDestroys}),
    NameOf);

// A device on loopback UDP that answers every request datagram, for as long as it lives.
class UdpEchoDevice {
public:
    UdpEchoDevice() : fd(Testing::LoopbackSocket(SOCK_DGRAM, port)) {
        timeval const tick{0, 20000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        worker = std::thread([this] {
            std::vector<char> buffer(70000);
            while (!ending) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                ssize_t const n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) continue;
                Frame request;
                if (!request.ParseFromArray(buffer.data(), static_cast<int>(n))) continue;
                ++requests;
                std::string const bytes = ScriptedDevice::Answer(request).SerializeAsString();
                ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         length);
            }
        });
    }
    ~UdpEchoDevice() {
        ending = true;
        worker.join();
        ::close(fd);
    }
    uint16_t port = 0;
    std::atomic<int> requests{0};

private:
    std::atomic<bool> ending{false};
    int fd;
    std::thread worker;
};

enum class Kind { kTcpThread, kTcpOwner, kUdpThread, kUdpOwner, kKeepsItsThread };

std::unique_ptr<ITransportClient> TransportOf(Kind kind) {
    switch (kind) {
        case Kind::kTcpThread:
            return std::make_unique<TransportClientTcp>(true);
        case Kind::kTcpOwner:
            return std::make_unique<TransportClientTcp>(false);
        case Kind::kUdpThread:
            return std::make_unique<TransportClientUdp>(true);
        case Kind::kUdpOwner:
            return std::make_unique<TransportClientUdp>(false);
        case Kind::kKeepsItsThread:
            return std::make_unique<Testing::KeepsItsThread>();
    }
    return nullptr;
}

// A port beyond 65535 (a number read from a file, say) is refused by connect() over TCP and UDP,
// which says why: narrowed to 16 bits, it would reach another port. Nothing is sent.
TEST(RouterClientConnect, APortBeyondSixteenBitsIsRefused) {
    ScriptedDevice tcp(AnswerAll, true);
    UdpEchoDevice udp;
    RouterClientSendOptions options;
    options.timeoutMs = 2000;
    for (Kind const kind : {Kind::kTcpThread, Kind::kUdpThread}) {
        uint16_t const port = kind == Kind::kTcpThread ? tcp.port : udp.port;
        RouterClient client(TransportOf(kind), 5000);
        for (uint32_t const beyond : {65536u + port, 0xFFFFFFFFu}) {
            ::testing::internal::CaptureStdout();
            bool const connected = client.connect("127.0.0.1", beyond);
            std::string const said = ::testing::internal::GetCapturedStdout();
            EXPECT_FALSE(connected) << beyond;
            EXPECT_NE(said.find("port " + std::to_string(beyond) + " does not fit"),
                      std::string::npos)
                << said;
            try {
                client.call("x", kUid, options);
                ADD_FAILURE() << "a call went out after connecting to port " << beyond;
            } catch (ZDetailedException const& e) {
                EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_DISCONNECTED);
            }
        }
        ASSERT_TRUE(client.connect("127.0.0.1", port));
        client.call("x", kUid, options);
    }
    EXPECT_EQ(tcp.requests, 1);
    EXPECT_EQ(udp.requests, 1);
}

// Response functions disconnect and reconnect (on the background thread, in the owner's poll,
// on a blocking caller's receive turn, on a transport's own thread) while another thread
// connects and disconnects in a loop: nothing hangs, every call ends exactly once, and every
// connect() returns within its bound.
class LifecycleFromFunctions : public ::testing::TestWithParam<Kind> {};

TEST_P(LifecycleFromFunctions, NothingHangsAndEveryCallEndsOnce) {
    Watchdog watchdog(90s);
    Kind const kind = GetParam();
    bool const udp = kind == Kind::kUdpThread || kind == Kind::kUdpOwner;
    bool const owned = kind == Kind::kTcpOwner || kind == Kind::kUdpOwner;
    UdpEchoDevice udpDevice;
    std::vector<std::unique_ptr<ScriptedDevice>> devices;
    for (int i = 0; i < 40 && !udp; ++i) {
        devices.push_back(std::make_unique<ScriptedDevice>(AnswerAll));
    }
    std::atomic<size_t> next{0};
    auto port = [&] { return udp ? udpDevice.port : devices[next++ % devices.size()]->port; };
    RouterClientOptions options;
    options.connectTimeoutMs = 500;
    options.sendTimeoutMs = 500;
    options.callbackTimeoutMs = 1000;
    RouterClient client(TransportOf(kind), options);
    ASSERT_TRUE(client.connect("127.0.0.1", port()));
    constexpr int kCalls = 300;
    std::vector<std::atomic<int>> endings(kCalls);
    std::atomic<int> started{0};
    std::atomic<bool> polling{owned};
    std::thread owner([&] {
        while (polling) client.processReceive(5000);
    });
    std::atomic<bool> done{false};
    std::atomic<long> slowestConnectMs{0};
    auto timedConnect = [&] {
        auto const start = std::chrono::steady_clock::now();
        client.connect("127.0.0.1", port());
        long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        long seen = slowestConnectMs;
        while (ms > seen && !slowestConnectMs.compare_exchange_weak(seen, ms)) {
        }
    };
    std::thread churn([&] {
        for (int i = 0; !done; ++i) {
            timedConnect();
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 10));
            if (i % 2 == 1) client.disconnect();
        }
    });
    std::thread caller([&] {
        for (int i = 0; i < kCalls; ++i) {
            ++started;
            client.sendWithTimeout("x", 1, kUid, 0, 300, [&, i](Frame const&) {
                ++endings[i];
                if (i % 7 == 0) client.disconnect();
                if (i % 7 == 3) timedConnect();
            });
            RouterClientSendOptions call;
            call.timeoutMs = 100;
            try {
                client.call("y", kUid, call);
            } catch (ZDetailedException const&) {
            }
        }
    });
    caller.join();
    done = true;
    churn.join();
    for (int i = 0; i < 1000; ++i) {
        bool all = true;
        for (auto const& ending : endings) all = all && ending > 0;
        if (all) break;
        std::this_thread::sleep_for(10ms);
    }
    polling = false;
    owner.join();
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(endings[i].load(), 1) << "call " << i;
    // Waits for the others at most connectTimeoutMs, then connects in at most as long.
    EXPECT_LT(slowestConnectMs.load(), 5000);
}

INSTANTIATE_TEST_SUITE_P(Transports, LifecycleFromFunctions,
                         ::testing::Values(Kind::kTcpThread, Kind::kTcpOwner, Kind::kUdpThread,
                                           Kind::kUdpOwner, Kind::kKeepsItsThread));

uint32_t SubCodeOf(Frame const& frame) {
    return HeaderWords::SubErrorCode(frame.header().frame_info());
}

// A device that takes connections (TCP: they wait in its backlog) or datagrams and never reads
// or answers: calls stay pending, and a large frame fills the socket buffers and waits there.
class SilentDevice {
public:
    explicit SilentDevice(bool udp)
        : fd(Testing::LoopbackSocket(udp ? SOCK_DGRAM : SOCK_STREAM, port)) {
        if (!udp) ::listen(fd, 16);
    }
    ~SilentDevice() { ::close(fd); }
    SilentDevice(SilentDevice const&) = delete;
    SilentDevice& operator=(SilentDevice const&) = delete;

    uint16_t port = 0;

private:
    int fd;
};

// A call is pending when the client is destroyed; its function, ended with 2/50, reconnects and
// sends again, as a function that recovers from a loss does. The client is closed for good: the
// reconnect fails, the new call ends once before the destructor returns, and no thread of the
// client or its transport is left.
class DestroyedWhileAFunctionReconnects : public ::testing::TestWithParam<Kind> {};

TEST_P(DestroyedWhileAFunctionReconnects, ClosedForGood) {
    Watchdog watchdog(60s);
    Kind const kind = GetParam();
    SilentDevice device(kind == Kind::kUdpThread || kind == Kind::kUdpOwner);
    size_t const threadsBefore = Testing::ThreadsOfThisProcess();
    auto client = std::make_unique<RouterClient>(TransportOf(kind), RouterClientOptions{});
    RouterClient* const raw = client.get();
    ASSERT_TRUE(client->connect("127.0.0.1", device.port));
    std::atomic<uint32_t> pendingCode{0};
    std::atomic<int> reconnected{-1};
    std::atomic<uint32_t> resent{0};
    std::atomic<int> resentEndings{0};
    std::atomic<uint32_t> resentCode{0};
    client->sendWithTimeout("pending", 1, kUid, 0, 60000, [&, raw](Frame const& frame) {
        pendingCode = SubCodeOf(frame);
        reconnected = raw->connect("127.0.0.1", device.port) ? 1 : 0;
        resent = raw->sendWithTimeout("again", 1, kUid, 0, 60000, [&](Frame const& again) {
                         resentCode = SubCodeOf(again);
                         ++resentEndings;
                     }).sub_error_code();
    });
    client.reset();
    EXPECT_EQ(pendingCode.load(), 50u);
    EXPECT_EQ(reconnected.load(), 0);
    EXPECT_EQ(resent.load(), 50u);
    EXPECT_EQ(resentEndings.load(), 1) << "the new call did not end before the destructor returned";
    EXPECT_EQ(resentCode.load(), 50u);
    EXPECT_EQ(Testing::ThreadsOfThisProcess(), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P(Transports, DestroyedWhileAFunctionReconnects,
                         ::testing::Values(Kind::kTcpThread, Kind::kTcpOwner, Kind::kUdpThread,
                                           Kind::kUdpOwner, Kind::kKeepsItsThread));

// Keeps its thread, and holds a send made on that thread for a while after the client looked at
// the connection and before it waits to transmit, as when the thread is preempted there.
class PreemptedOnItsThread : public Testing::KeepsItsThread {
public:
    uint32_t getMaxTxBufferSize() override {
        if (holdThisThread) {
            holdThisThread = false;
            held = true;
            std::this_thread::sleep_for(300ms);
        }
        return inner.getMaxTxBufferSize();
    }

    static thread_local bool holdThisThread;  // the next send on this thread is held
    std::atomic<bool> held{false};
};
thread_local bool PreemptedOnItsThread::holdThisThread = false;

// A response function on the transport's own thread sends a follow-up while another thread
// connects: connect() replaces the connection within its own bound, not the send's, and the
// follow-up ends with 2/50.
TEST(RouterClientConnect, SendOnTheTransportsThreadDoesNotHoldConnectBeyondItsBound) {
    Watchdog watchdog(60s);
    ScriptedDevice first(AnswerAll);
    ScriptedDevice second(AnswerAll);
    RouterClientOptions options;
    options.connectTimeoutMs = 1000;
    options.sendTimeoutMs = 8000;
    auto transport = std::make_unique<PreemptedOnItsThread>();
    PreemptedOnItsThread const& preempted = *transport;
    RouterClient client(std::move(transport), options);
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    std::atomic<uint32_t> followUp{0};
    std::atomic<int> followUpEndings{0};
    client.sendWithTimeout("first", 1, kUid, 0, 10000, [&](Frame const&) {
        PreemptedOnItsThread::holdThisThread = true;
        followUp = client.sendWithTimeout("follow-up", 1, kUid, 0, 8000, [&](Frame const& frame) {
                             EXPECT_EQ(SubCodeOf(frame), 50u);
                             ++followUpEndings;
                         }).sub_error_code();
    });
    while (!preempted.held) std::this_thread::sleep_for(1ms);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.connect("127.0.0.1", second.port));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // 1 s, not the send's 8 s
    for (int i = 0; i < 1000 && followUpEndings == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(followUp.load(), 50u);
    EXPECT_EQ(followUpEndings.load(), 1);
}

// Two threads connect to a device that never accepts: the one queued behind the other waits for
// its turn and connects within the same connectTimeoutMs, taken when it was called, instead of
// starting a whole time-out of its own once the first let go.
TEST(RouterClientConnect, ConnectQueuedBehindAnotherKeepsItsBound) {
    Watchdog watchdog(60s);
    Testing::FullAcceptQueue device;
    RouterClientOptions options;
    options.connectTimeoutMs = 5000;
    RouterClient client(std::make_unique<TransportClientTcp>(true), options);
    std::atomic<bool> anyConnected{false};
    std::atomic<long> slowestMs{0};
    auto timedConnect = [&] {
        auto const start = std::chrono::steady_clock::now();
        if (client.connect("127.0.0.1", device.port)) anyConnected = true;
        long const ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        long seen = slowestMs;
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
        }
    };
    std::thread first(timedConnect);
    std::this_thread::sleep_for(100ms);
    timedConnect();
    first.join();
    if (anyConnected) GTEST_SKIP() << "this kernel answered a connection beyond the accept queue";
    EXPECT_LT(slowestMs.load(), 7500);  // 1.5 x connectTimeoutMs; a second time-out made 9,900
}

// A pending call's function, ended by an outer connect(), reconnects to the first device and
// hands a request too large for the socket buffers to another thread; the outer connect() then
// replaces the connection under that send, which ends with 2/50 like any send cut off by a
// reconnection (2/139 is for a frame the transport refused).
class SendCutOffByANestedReplacement : public ::testing::TestWithParam<Kind> {};

TEST_P(SendCutOffByANestedReplacement, EndsAsALoss) {
    Watchdog watchdog(60s);
    SilentDevice first(false);
    SilentDevice second(false);
    RouterClient client(TransportOf(GetParam()), RouterClientOptions{});
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    std::string const large(12 << 20, 'x');
    std::atomic<bool> sending{false};
    std::atomic<uint32_t> largeSent{0};
    std::atomic<uint32_t> largeEnded{0};
    std::thread sender;
    client.sendWithTimeout("pending", 1, kUid, 0, 60000, [&](Frame const&) {
        EXPECT_TRUE(client.connect("127.0.0.1", first.port));
        sender = std::thread([&] {
            sending = true;
            largeSent = client.sendWithTimeout(large, 1, kUid, 0, 20000, [&](Frame const& frame) {
                                  largeEnded = SubCodeOf(frame);
                              }).sub_error_code();
        });
        while (!sending) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);  // the large frame waits in the socket buffers
    });
    EXPECT_TRUE(client.connect("127.0.0.1", second.port));
    sender.join();
    if (GetParam() == Kind::kTcpOwner) client.processReceive(0);
    for (int i = 0; i < 500 && largeEnded == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(largeSent.load(), 50u);
    EXPECT_EQ(largeEnded.load(), 50u);
}

INSTANTIATE_TEST_SUITE_P(Transports, SendCutOffByANestedReplacement,
                         ::testing::Values(Kind::kTcpThread, Kind::kTcpOwner,
                                           Kind::kKeepsItsThread));

// The device answers the first request and then stops reading. The answer's response function,
// on the receiving thread, waits with a 20 s bound: inside the transport's send of frames larger
// than the socket buffers take, or in a blocking call that is never answered. Another thread then
// connects elsewhere or destroys the client: that ends the function's wait at once with 2/50,
// connect() keeps its 8 s bound and the destructor returns promptly, instead of both waiting out
// the function's 20 s.
enum class Wait { kSend, kCall };
enum class Then { kConnect, kDestroy };
struct WaitOnTheReceivingThread {
    Kind kind;
    Wait wait;
    Then then;
};

class LeavingOpenEndsAWaitOnTheReceivingThread
    : public ::testing::TestWithParam<WaitOnTheReceivingThread> {};

TEST_P(LeavingOpenEndsAWaitOnTheReceivingThread, WithinTheBound) {
    Watchdog watchdog(60s);
    WaitOnTheReceivingThread const param = GetParam();
    ScriptedDevice first([](Frame const& request) {
        ScriptedDevice::Reply reply;
        reply.frames.push_back(ScriptedDevice::Answer(request));
        reply.next = ScriptedDevice::Next::kStopReading;
        return reply;
    });
    ScriptedDevice second(AnswerAll);
    RouterClientOptions options;
    // connect() gives up when the function has not returned within it; 2 s and 4 s were seen
    // too short under ThreadSanitizer on a loaded machine (1 s even without load).
    options.connectTimeoutMs = 8000;
    options.sendTimeoutMs = 20000;
    auto client = std::make_unique<RouterClient>(TransportOf(param.kind), options);
    RouterClient* const raw = client.get();
    ASSERT_TRUE(client->connect("127.0.0.1", first.port));
    std::string const large(12u << 20, 'x');
    std::atomic<bool> waiting{false};
    std::atomic<uint32_t> code{0};
    client->sendWithTimeout("first", 1, kUid, 0, 30000, [&, raw](Frame const&) {
        waiting = true;
        if (param.wait == Wait::kSend) {
            // Until a frame does not go out whole: the socket buffers are full by then.
            for (int i = 0; i < 8 && code == 0; ++i) {
                code = raw->sendWithTimeout(large, 1, kUid, 0, 20000, [](Frame const&) {})
                           .sub_error_code();
            }
            return;
        }
        RouterClientSendOptions call;
        call.timeoutMs = 20000;
        try {
            raw->call("blocking", kUid, call);
        } catch (ZDetailedException const& e) {
            code = e.getErrorRecord().getError().sub_error_code();
        }
    });
    std::atomic<bool> polling{param.kind == Kind::kTcpOwner};
    std::thread owner([&] {
        while (polling) raw->processReceive(10000);
    });
    while (!waiting) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);  // the function waits in its send or call by now
    auto const start = std::chrono::steady_clock::now();
    if (param.then == Then::kConnect) {
        EXPECT_TRUE(client->connect("127.0.0.1", second.port));
    } else {
        client.reset();
    }
    // 8 s, or a prompt return, noise aside; the function's 20 s before.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              12000);
    for (int i = 0; i < 500 && code == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(code.load(), 50u);
    if (client) {
        RouterClientSendOptions call;
        call.timeoutMs = 5000;
        EXPECT_NO_THROW(client->call("after", kUid, call));
    }
    polling = false;
    owner.join();
}

std::string WaitNameOf(::testing::TestParamInfo<WaitOnTheReceivingThread> const& info) {
    static char const* const kinds[] = {"TcpThread", "TcpOwner", "UdpThread", "UdpOwner",
                                        "KeepsItsThread"};
    return std::string(kinds[static_cast<int>(info.param.kind)]) +
           (info.param.wait == Wait::kSend ? "SendThen" : "CallThen") +
           (info.param.then == Then::kConnect ? "Connect" : "Destroy");
}

// A blocking call is refused on a transport's own thread, and an owner that polls is inside the
// client, so the destructor cannot run meanwhile. A blocking call against connect():
// ConnectWhileAFunctionWaits.
INSTANTIATE_TEST_SUITE_P(
    Modes, LeavingOpenEndsAWaitOnTheReceivingThread,
    ::testing::Values(WaitOnTheReceivingThread{Kind::kTcpThread, Wait::kSend, Then::kConnect},
                      WaitOnTheReceivingThread{Kind::kTcpOwner, Wait::kSend, Then::kConnect},
                      WaitOnTheReceivingThread{Kind::kKeepsItsThread, Wait::kSend, Then::kConnect},
                      WaitOnTheReceivingThread{Kind::kTcpThread, Wait::kSend, Then::kDestroy},
                      WaitOnTheReceivingThread{Kind::kKeepsItsThread, Wait::kSend, Then::kDestroy},
                      WaitOnTheReceivingThread{Kind::kTcpThread, Wait::kCall, Then::kDestroy}),
    WaitNameOf);

// A client connected to a device that answers every request, with connectTimeoutMs 2000, its
// owner polling when the transport has no receive thread. Parameter: the transport.
class ConnectWhileAFunctionRuns : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        RouterClientOptions options;
        options.connectTimeoutMs = 2000;
        options.sendTimeoutMs = 2000;
        client = std::make_unique<RouterClient>(TransportOf(GetParam()), options);
        ASSERT_TRUE(client->connect("127.0.0.1", device.port));
        polling = GetParam() == Kind::kTcpOwner;
        owner = std::thread([this] {
            while (polling) client->processReceive(10000);
        });
    }
    void TearDown() override {
        if (client && client->connect("127.0.0.1", device.port)) {
            RouterClientSendOptions call;
            call.timeoutMs = 5000;
            EXPECT_NO_THROW(client->call("after", kUid, call));
        }
        polling = false;
        if (owner.joinable()) owner.join();
    }

    Watchdog watchdog{60s};
    ScriptedDevice device{AnswerAll, true};
    std::unique_ptr<RouterClient> client;
    std::atomic<bool> polling{false};
    std::thread owner;
};

int64_t MsOf(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// The function reconnects to the device and then makes a blocking call, while another thread's
// connect() waits for the function to return: the function's call receives its own answer, the
// other connect() keeps its bound and the client ends open, as its last connect() left it.
TEST_P(ConnectWhileAFunctionRuns, ANestedConnectAndCallGetTheirAnswer) {
    RouterClient& raw = *client;
    std::atomic<bool> inFunction{false};
    std::atomic<bool> otherConnecting{false};
    std::atomic<bool> functionDone{false};
    bool nestedConnected = false;
    uint32_t callCode = 99;
    std::chrono::steady_clock::duration callTook{};
    raw.sendWithTimeout("first", 1, kUid, 0, 30000, [&](Frame const&) {
        inFunction = true;
        while (!otherConnecting) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);  // the other thread waits inside connect() by now
        nestedConnected = raw.connect("127.0.0.1", device.port);
        RouterClientSendOptions call;
        call.timeoutMs = 10000;
        auto const start = std::chrono::steady_clock::now();
        try {
            raw.call("nested", kUid, call);
            callCode = 0;
        } catch (ZDetailedException const& e) {
            callCode = e.getErrorRecord().getError().sub_error_code();
        }
        callTook = std::chrono::steady_clock::now() - start;
        functionDone = true;
    });
    while (!inFunction) std::this_thread::sleep_for(1ms);
    std::chrono::steady_clock::duration otherTook{};
    std::thread other([&] {
        otherConnecting = true;
        auto const start = std::chrono::steady_clock::now();
        raw.connect("127.0.0.1", device.port);
        otherTook = std::chrono::steady_clock::now() - start;
    });
    other.join();
    while (!functionDone) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(nestedConnected);
    EXPECT_EQ(callCode, 0u);
    // Its answer, not its 10 s time-out; the other connect()'s 2 s, noise aside (10.1 s before).
    EXPECT_LT(MsOf(callTook), 5000);
    EXPECT_LT(MsOf(otherTook), 5000);
    EXPECT_TRUE(raw.isConnected());
}

// The function outlasts another thread's connect(): that connect() gives up within its bound
// and leaves the client closed; the next one opens it (TearDown).
TEST_P(ConnectWhileAFunctionRuns, ASlowFunctionDoesNotHoldConnectBeyondItsBound) {
    std::atomic<bool> inFunction{false};
    std::atomic<bool> connectReturned{false};
    std::atomic<bool> functionDone{false};
    client->sendWithTimeout("first", 1, kUid, 0, 30000, [&](Frame const&) {
        inFunction = true;
        // Runs until the connect() has returned (20 s at most, should it wait for this function).
        auto const cap = std::chrono::steady_clock::now() + 20s;
        while (!connectReturned && std::chrono::steady_clock::now() < cap) {
            std::this_thread::sleep_for(1ms);
        }
        functionDone = true;
    });
    while (!inFunction) std::this_thread::sleep_for(1ms);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->connect("127.0.0.1", device.port));
    connectReturned = true;
    // connectTimeoutMs 2 s, noise aside; the function's 20 s before.
    EXPECT_LT(MsOf(std::chrono::steady_clock::now() - start), 5000);
    while (!functionDone) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(client->isConnected());
}

INSTANTIATE_TEST_SUITE_P(ThreadAndOwner, ConnectWhileAFunctionRuns,
                         ::testing::Values(Kind::kTcpThread, Kind::kTcpOwner));

// Where a connect() to another device stands when another thread calls disconnect().
struct DisconnectDuringConnect {
    bool fromFunction;  // the connect() is made in a response function, else on a thread of its own
    bool slowEnd;       // it is ending a pending call whose response function sleeps 1500 ms
    bool unanswered;    // the other device never answers the TCP handshake
};

std::string DisconnectNameOf(::testing::TestParamInfo<DisconnectDuringConnect> const& info) {
    return std::string(info.param.fromFunction ? "FromAFunction" : "FromAThread") +
           (info.param.slowEnd ? "EndingASlowFunction" : "") +
           (info.param.unanswered ? "ToAnUnansweredDevice" : "ToADevice");
}

class DisconnectWhileConnecting : public ::testing::TestWithParam<DisconnectDuringConnect> {};

// disconnect() comes 100 ms into the connect() (connectTimeoutMs 10000): the later call wins.
// The connect() returns false well within its bound and the client ends closed; a connect()
// made after the disconnect() opens it.
TEST_P(DisconnectWhileConnecting, TheLaterCallWins) {
    DisconnectDuringConnect const param = GetParam();
    Watchdog watchdog{30s};
    ScriptedDevice first(AnswerAsyncOnly, true);
    ScriptedDevice second(AnswerAll, true);
    Testing::FullAcceptQueue silent;
    RouterClientOptions options;
    options.connectTimeoutMs = 10000;
    RouterClient client(std::make_unique<TransportClientTcp>(true), options);
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    if (param.slowEnd) {
        client.sendWithTimeout("pending", 1, kUid, 0, 60000,
                               [](Frame const&) { std::this_thread::sleep_for(1500ms); });
    }
    uint16_t const target = param.unanswered ? silent.port : second.port;
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    bool connected = true;
    std::chrono::steady_clock::duration took{};
    auto connectElsewhere = [&] {
        started = true;
        auto const start = std::chrono::steady_clock::now();
        connected = client.connect("127.0.0.1", target);
        took = std::chrono::steady_clock::now() - start;
        done = true;
    };
    std::thread other;
    if (param.fromFunction) {
        client.sendWithTimeout("ends", 1, kUid, 0, 10, [&](Frame const&) { connectElsewhere(); });
    } else {
        other = std::thread(connectElsewhere);
    }
    while (!started) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    client.disconnect();
    if (other.joinable()) other.join();
    while (!done) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(client.isConnected());
    // Within the slow function's 1.5 s, noise aside; connected or the whole bound before.
    EXPECT_LT(MsOf(took), 3500);
    EXPECT_TRUE(client.connect("127.0.0.1", second.port));
}

INSTANTIATE_TEST_SUITE_P(Stages, DisconnectWhileConnecting,
                         ::testing::Values(DisconnectDuringConnect{false, true, false},
                                           DisconnectDuringConnect{true, true, false},
                                           DisconnectDuringConnect{false, true, true},
                                           DisconnectDuringConnect{true, true, true},
                                           DisconnectDuringConnect{false, false, true},
                                           DisconnectDuringConnect{true, false, true}),
                         DisconnectNameOf);

}  // namespace
}  // namespace Api
}  // namespace Tamrix

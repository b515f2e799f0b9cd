#include "api/client/RouterClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/client/ClientCall.h"
#include "api/client/NotificationHandler.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/TransportClientUdp.h"
#include "api/client/tests/ClientTesting.h"
#include "api/client/tests/ScriptedDevice.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "schemas/Common.pb.h"

namespace Tamrix {
namespace Api {
namespace {

using std::chrono::milliseconds;
using Testing::KeepsItsThread;
using Testing::Responses;
using Testing::ScriptedDevice;

constexpr uint32_t kService = 0xFF0;

enum Function : uint32_t {
    kEcho = 1,
    kFail = 2,
    kSilent = 3,
    kNotifyThenEcho = 4,
    kHangUp = 5,
    kStopReading = 6,  // the device reads nothing more (until it is destroyed)
    kReset = 7,        // the device resets the connection without answering
    kPause = 8,        // the device answers, then reads nothing for kPauseTime
    kSize = 9,         // the answer holds the request payload's size in decimal
};

constexpr milliseconds kPauseTime{600};

// Answers each request according to its function id.
ScriptedDevice::Reply ByFunction(Frame const& request) {
    ScriptedDevice::Reply reply;
    Frame answer = ScriptedDevice::Answer(request, request.payload());
    switch (HeaderWords::FunctionId(request.header().service_info())) {
        case kFail: {
            Error const error = ZError::fillError(ERROR_DEVICE, DEVICE_NOT_READY, "not ready");
            answer.mutable_header()->set_frame_info(HeaderWords::ComposeFrameInfo(
                FRAME_TYPE_RESPONSE, 0, ERROR_DEVICE, DEVICE_NOT_READY));
            answer.set_payload(error.SerializeAsString());
            break;
        }
        case kSilent:
            return reply;
        case kNotifyThenEcho: {
            Common::NotificationHandle handle;
            handle.set_identifier(77);
            reply.frames.push_back(
                ScriptedDevice::Notification(kService, 6, 77, handle.SerializeAsString()));
            break;
        }
        case kHangUp:
            reply.next = ScriptedDevice::Next::kHangUp;
            return reply;
        case kStopReading:
            reply.next = ScriptedDevice::Next::kStopReading;
            return reply;
        case kReset:
            reply.next = ScriptedDevice::Next::kReset;
            return reply;
        case kPause:
            reply.pause = kPauseTime;
            break;
        case kSize:
            answer.set_payload(std::to_string(request.payload().size()));
            break;
        default:
            break;
    }
    reply.frames.push_back(answer);
    return reply;
}

class RouterClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = std::make_unique<RouterClient>(std::make_unique<TransportClientTcp>(true), 1000);
        ASSERT_TRUE(client->connect("127.0.0.1", device.port));
    }

    ScriptedDevice device{ByFunction};
    std::unique_ptr<RouterClient> client;
    RouterClientSendOptions options;
};

TEST_F(RouterClientTest, RequestsAreAnsweredWithTheirOwnFrames) {
    for (int i = 0; i < 50; ++i) {
        std::string const payload = "payload " + std::to_string(i);
        Frame const answer = client->call(payload, functionUid(kService, kEcho), options);
        EXPECT_EQ(answer.payload(), payload);
        EXPECT_EQ(HeaderWords::FunctionId(answer.header().service_info()), kEcho);
        EXPECT_EQ(HeaderWords::ServiceId(answer.header().service_info()), kService);
    }
}

TEST_F(RouterClientTest, ErrorAnswerBecomesDetailedException) {
    try {
        client->call("", functionUid(kService, kFail), options);
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_NOT_READY);
        EXPECT_EQ(e.getErrorRecord().getError().description(), "not ready");
    }
}

TEST_F(RouterClientTest, SilentDeviceTimesOutAndTheNextRequestStillWorks) {
    options.timeoutMs = 50;
    EXPECT_THROW(client->call("", functionUid(kService, kSilent), options), ZDetailedException);
    options.timeoutMs = 5000;
    EXPECT_EQ(client->call("x", functionUid(kService, kEcho), options).payload(), "x");
}

TEST_F(RouterClientTest, NotificationsReachTheServicesHandler) {
    // What the handler's delivery thread writes outlives the handler.
    std::mutex mutex;
    std::condition_variable changed;
    uint32_t seen = 0;
    NotificationHandler handler;
    client->registerNotificationCallback(kService,
                                         [&](Frame& frame) { return handler.call(frame); });
    handler.addCallback<Common::NotificationHandle>(77, [&](Common::NotificationHandle handle) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = handle.identifier();
        changed.notify_all();
    });
    client->call("", functionUid(kService, kNotifyThenEcho), options);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen == 77; }));
}

TEST_F(RouterClientTest, CallbackRequestsRunTheirFunctionOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    Error const sent =
        client->sendWithCallback("cb", 1, functionUid(kService, kEcho), 0, [&](Frame const& f) {
            std::lock_guard<std::mutex> lock(mutex);
            calls += f.payload() == "cb";
            changed.notify_all();
        });
    EXPECT_EQ(sent.error_code(), 0);
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
}

TEST_F(RouterClientTest, LostConnectionFailsPendingAndLaterRequestsAtOnce) {
    options.timeoutMs = 60000;
    auto pending = client->send("", 1, functionUid(kService, kSilent), 0, options);
    auto const start = std::chrono::steady_clock::now();
    EXPECT_THROW(client->call("", functionUid(kService, kHangUp), options), ZDetailedException);
    EXPECT_THROW(pending.get(), ZDetailedException);
    try {
        client->call("", functionUid(kService, kEcho), options);
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_DISCONNECTED);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

uint32_t SubCode(Frame const& frame) {
    return HeaderWords::SubErrorCode(frame.header().frame_info());
}

// A blocking call on a thread of its own; the future holds the sub-code it failed with (0: none).
std::future<uint32_t> CallAside(RouterClient& client, std::string payload, uint32_t function,
                                RouterClientSendOptions options) {
    return std::async(std::launch::async, [&client, payload, function, options]() -> uint32_t {
        try {
            client.call(payload, functionUid(kService, function), options);
        } catch (ZDetailedException const& e) {
            return e.getErrorRecord().getError().sub_error_code();
        }
        return 0;
    });
}

TEST_F(RouterClientTest, TheCallerReceivesItsOwnAnswer) {
    client->call("warm up", functionUid(kService, kEcho), options);
    int ownThread = 0;
    for (int i = 0; i < 100; ++i) {
        std::thread::id receiver;
        std::function<void(Frame const&)> const hook = [&](Frame const&) {
            receiver = std::this_thread::get_id();
        };
        Frame answer;
        ASSERT_TRUE(
            client->exchange("x", 1, functionUid(kService, kEcho), 0, options, answer, hook));
        ownThread += receiver == std::this_thread::get_id();
    }
    // Back-to-back calls are received on their own thread unless the machine stalls a call for
    // longer than the background receiver stays away.
    EXPECT_GT(ownThread, 0);
    std::printf("%d of 100 answers received on the calling thread\n", ownThread);
}

TEST_F(RouterClientTest, ConcurrentBlockingCallersEachGetTheirOwnAnswer) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string const payload = std::to_string(t) + "/" + std::to_string(i);
                if (client->call(payload, functionUid(kService, kEcho), options).payload() !=
                    payload) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RouterClientTest, BlockingCallsMadeFromResponseAndNotificationFunctionsGetTheirAnswers) {
    Responses inner;
    client->sendWithCallback("outer", 1, functionUid(kService, kEcho), 0, [&](Frame const&) {
        // On the receiving thread: this call receives its answer itself.
        inner.function()(client->call("inner", functionUid(kService, kEcho), options));
    });
    ASSERT_TRUE(inner.waitFor(1));
    EXPECT_EQ(inner.frames[0].payload(), "inner");

    Responses fromCallback;  // outlives the handler whose delivery thread fills it
    NotificationHandler handler;
    client->registerNotificationCallback(kService,
                                         [&](Frame& frame) { return handler.call(frame); });
    handler.addCallback<Common::NotificationHandle>(77, [&](Common::NotificationHandle) {
        fromCallback.function()(
            client->call("from callback", functionUid(kService, kEcho), options));
    });
    client->call("", functionUid(kService, kNotifyThenEcho), options);
    ASSERT_TRUE(fromCallback.waitFor(1));
    EXPECT_EQ(fromCallback.frames[0].payload(), "from callback");
}

TEST_F(RouterClientTest, ResponseFunctionsEndOnceWithTheirOwnTimeOut) {
    Responses silent;
    auto const start = std::chrono::steady_clock::now();
    client->sendWithTimeout("", 1, functionUid(kService, kSilent), 0, 100, silent.function());
    ASSERT_TRUE(silent.waitFor(1));
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(95));
    EXPECT_LT(took, milliseconds(3000));
    EXPECT_EQ(SubCode(silent.frames[0]), METHOD_TIMEOUT);
    EXPECT_NE(silent.threads[0], std::this_thread::get_id());
    // The answer path still works, and nothing more arrives for the expired call.
    EXPECT_EQ(client->call("x", functionUid(kService, kEcho), options).payload(), "x");
    EXPECT_FALSE(silent.waitFor(2, milliseconds(50)));
}

TEST_F(RouterClientTest, LostConnectionEndsEveryPendingCallOnceWith2_50) {
    options.timeoutMs = 60000;
    auto pending = client->send("", 1, functionUid(kService, kSilent), 0, options);
    Responses functions;
    client->sendWithCallback("", 1, functionUid(kService, kSilent), 0, functions.function());
    client->sendWithTimeout("", 1, functionUid(kService, kSilent), 0, 60000, functions.function());
    auto blocked = CallAside(*client, "", kSilent, options);
    std::this_thread::sleep_for(milliseconds(50));  // every call is on the wire
    EXPECT_THROW(client->call("", functionUid(kService, kHangUp), options), ZDetailedException);
    EXPECT_EQ(blocked.get(), DEVICE_DISCONNECTED);
    try {
        pending.get();
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_DISCONNECTED);
    }
    ASSERT_TRUE(functions.waitFor(2));
    for (auto const& frame : functions.frames) EXPECT_EQ(SubCode(frame), DEVICE_DISCONNECTED);
    EXPECT_FALSE(functions.waitFor(3, milliseconds(50)));
    // A function given while disconnected ends too, on the receiving side.
    Responses later;
    Error const refused =
        client->sendWithTimeout("", 1, functionUid(kService, kEcho), 0, 1000, later.function());
    EXPECT_EQ(refused.sub_error_code(), DEVICE_DISCONNECTED);
    ASSERT_TRUE(later.waitFor(1));
    EXPECT_EQ(SubCode(later.frames[0]), DEVICE_DISCONNECTED);
    EXPECT_NE(later.threads[0], std::this_thread::get_id());
}

TEST_F(RouterClientTest, ADeviceThatStopsReadingBoundsCallsAndDisconnect) {
    options.timeoutMs = 100;
    EXPECT_THROW(client->call("", functionUid(kService, kStopReading), options),
                 ZDetailedException);
    std::string const large(3000000, 'x');
    for (int i = 0; i < 8; ++i) {  // far beyond what the socket buffers take
        auto const start = std::chrono::steady_clock::now();
        Frame answer;
        try {
            // Sent (in part) and unanswered, or, once the socket buffers are full, not sent.
            EXPECT_FALSE(
                client->exchange(large, 1, functionUid(kService, kEcho), 0, options, answer, {}));
        } catch (ZDetailedException const& e) {
            EXPECT_EQ(e.getErrorRecord().getError().description(), "request not sent within 100 ms");
        }
        // The call's 100 ms, with room for two copies of 3 MB under ThreadSanitizer on a loaded
        // machine; the 10 s sendTimeoutMs before.
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(6000));
    }
    // A call stuck in its send with a long time-out ends when the application disconnects.
    options.timeoutMs = 60000;
    auto stuck = CallAside(*client, large, kEcho, options);
    std::this_thread::sleep_for(milliseconds(50));
    auto const start = std::chrono::steady_clock::now();
    client->disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(6000));  // not its 60 s
    EXPECT_EQ(stuck.get(), DEVICE_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(8000));
}

TEST(RouterClientSends, AResponseFunctionsSendWaitsAtMostItsTimeOutAndTheCallEndsOnce) {
    ScriptedDevice device{ByFunction};
    RouterClient client(std::make_unique<TransportClientTcp>(true), 200);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    Responses ended;
    client.sendWithCallback("", 1, functionUid(kService, kStopReading), 0, ended.function());
    // Far beyond what the socket buffers take: a send waits until the call's time-out.
    std::string const large(3000000, 'x');
    int calls = 1;
    Error sent;
    while (sent.sub_error_code() != METHOD_TIMEOUT && calls < 8) {
        auto const start = std::chrono::steady_clock::now();
        sent = client.sendWithCallback(large, 1, functionUid(kService, kEcho), 0, ended.function());
        // The 200 ms, with room as above; the 10 s sendTimeoutMs before.
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(6000));
        ++calls;
    }
    EXPECT_EQ(sent.sub_error_code(), METHOD_TIMEOUT);  // not sent in time
    ASSERT_TRUE(ended.waitFor(calls));
    for (size_t i = 0; i < ended.frames.size(); ++i) {
        EXPECT_EQ(SubCode(ended.frames[i]), METHOD_TIMEOUT);
        EXPECT_NE(ended.threads[i], std::this_thread::get_id());
    }
    EXPECT_FALSE(ended.waitFor(calls + 1, milliseconds(50)));
}

// How an asynchronous call ended: the sub-code (0 for an answer) and the answer's payload or the
// error's description.
struct Ending {
    uint32_t subCode = 0;
    std::string text;
    bool operator==(Ending const& other) const {
        return subCode == other.subCode && text == other.text;
    }
};

std::ostream& operator<<(std::ostream& out, Ending const& ending) {
    return out << ending.subCode << " \"" << ending.text.substr(0, 80) << "\"";
}

Ending EndingOf(Frame const& frame) {
    uint32_t const subCode = SubCode(frame);
    if (subCode == 0) return {0, frame.payload()};
    Error error;
    error.ParseFromString(frame.payload());
    return {subCode, error.description()};
}

// The asynchronous forms of a call, each with the bound its send waits for.
enum class Form { kCallback, kTimeout, kFuture };

char const* NameOf(Form form) {
    switch (form) {
        case Form::kCallback:
            return "sendWithCallback";
        case Form::kTimeout:
            return "sendWithTimeout";
        case Form::kFuture:
            return "send";
    }
    return "";
}

// What the send of a call returned, and how long it took.
struct Sending {
    Error returned;
    milliseconds took{0};
};

// Makes the call of `uid` in the form (time-out kCallTimeoutMs, or the client's
// callbackTimeoutMs) and waits for its end.
constexpr uint32_t kCallTimeoutMs = 30000;
Ending CallUidIn(Form form, RouterClient& client, std::string const& payload, uint32_t uid,
                 uint32_t serviceVersion, uint32_t deviceId, Sending& sending,
                 uint32_t timeoutMs = kCallTimeoutMs) {
    Error& returned = sending.returned;
    auto const start = std::chrono::steady_clock::now();
    auto const sent = [&] {
        sending.took =
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    };
    if (form == Form::kFuture) {
        RouterClientSendOptions options;
        options.timeoutMs = timeoutMs;
        auto future = client.send(payload, serviceVersion, uid, deviceId, options);
        sent();
        try {
            return {0, future.get().payload()};
        } catch (ZDetailedException const& e) {
            Error const error = e.getErrorRecord().getError();
            returned = error;
            return {static_cast<uint32_t>(error.sub_error_code()), error.description()};
        }
    }
    Responses ended;
    returned =
        form == Form::kCallback
            ? client.sendWithCallback(payload, serviceVersion, uid, deviceId, ended.function())
            : client.sendWithTimeout(payload, serviceVersion, uid, deviceId, timeoutMs,
                                     ended.function());
    sent();
    if (!ended.waitFor(1, milliseconds(kCallTimeoutMs + 5000))) return {~0u, "never ended"};
    EXPECT_FALSE(ended.waitFor(2, milliseconds(20))) << "ended twice";
    return EndingOf(ended.frames[0]);
}

// The same for a function of kService, service version 1.
Ending CallIn(Form form, RouterClient& client, std::string const& payload, uint32_t function,
              uint32_t deviceId, Sending& sending) {
    return CallUidIn(form, client, payload, functionUid(kService, function), 1, deviceId, sending);
}

RouterClientOptions ShortSendBound() {
    RouterClientOptions settings;
    settings.callbackTimeoutMs = kCallTimeoutMs;
    settings.sendTimeoutMs = 300;
    return settings;
}

// More than the socket buffers take while the device does not read (they grow only as it reads).
std::string const& LargePayload() {
    static std::string const large(6u << 20, 'x');
    return large;
}

// A device that pauses while a large request is on its way: part of it went out, so the call is
// not ended as not sent; the request is completed and answered within the call's time-out, in
// every form, also when the send bound (300 ms) passes meanwhile.
TEST(RouterClientSends, ARequestPartlySentIsCompletedAndAnswered) {
    for (Form form : {Form::kCallback, Form::kTimeout, Form::kFuture}) {
        ScriptedDevice device{ByFunction};
        RouterClient client(std::make_unique<TransportClientTcp>(true), ShortSendBound());
        ASSERT_TRUE(client.connect("127.0.0.1", device.port));
        RouterClientSendOptions options;
        client.call("", functionUid(kService, kPause), options);
        Sending sending;
        Ending const ending = CallIn(form, client, LargePayload(), kSize, 0, sending);
        EXPECT_EQ(ending, (Ending{0, std::to_string(LargePayload().size())})) << NameOf(form);
        EXPECT_EQ(sending.returned.error_code(), 0) << NameOf(form);
        EXPECT_GE(sending.took, milliseconds(300)) << "not stuck: " << NameOf(form);
        EXPECT_EQ(device.requests, 2) << NameOf(form);
    }
}

// A TCP transport that tells when the send of a large frame has begun.
class TellsLargeSends : public TransportClientTcp {
public:
    TellsLargeSends() : TransportClientTcp(true) {}
    Sent sendWithin(char const* data, uint32_t length, Deadline startBy,
                    Deadline finishBy) override {
        if (length > (1u << 20)) largeBegun = true;
        return TransportClientTcp::sendWithin(data, length, startBy, finishBy);
    }
    std::atomic<bool> largeBegun{false};
};

// While a large request is stuck on a pausing device, other calls wait for their turn to send:
// a response function's call at most the send bound, then ends as not sent (naming that bound)
// and never reaches the device; a future's or sendWithTimeout's call up to its own time-out.
TEST(RouterClientSends, CallsBehindAStuckRequestWaitTheirOwnBound) {
    std::mutex seenMutex;
    std::vector<std::string> seen;  // short payloads the device received, in order
    ScriptedDevice device{[&](Frame const& request) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.push_back(request.payload().substr(0, 8));
        return ByFunction(request);
    }};
    auto transport = std::make_unique<TellsLargeSends>();
    std::atomic<bool> const& largeBegun = transport->largeBegun;
    RouterClient client(std::move(transport), ShortSendBound());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    RouterClientSendOptions options;
    options.timeoutMs = kCallTimeoutMs;
    client.call("pause", functionUid(kService, kPause), options);
    auto large = std::async(std::launch::async, [&] {
        return client.call(LargePayload(), functionUid(kService, kSize), options).payload();
    });
    while (!largeBegun) std::this_thread::sleep_for(milliseconds(1));  // it holds the sending turn
    struct Case {
        Form form;
        std::string payload;
        Ending ending;
    };
    std::vector<Case> const cases{
        {Form::kCallback, "callback", {METHOD_TIMEOUT, "request not sent within 300 ms"}},
        {Form::kTimeout, "timeout", {0, "timeout"}},
        {Form::kFuture, "future", {0, "future"}}};
    std::vector<std::future<Ending>> endings;
    for (Case const& c : cases) {
        endings.push_back(std::async(std::launch::async, [&client, c] {
            Sending sending;
            return CallIn(c.form, client, c.payload, kEcho, 0, sending);
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(endings[i].get(), cases[i].ending) << NameOf(cases[i].form);
    }
    EXPECT_EQ(large.get(), std::to_string(LargePayload().size()));
    EXPECT_EQ(client.call("after", functionUid(kService, kEcho), options).payload(), "after");
    std::lock_guard<std::mutex> lock(seenMutex);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "callback"), 0);
    EXPECT_EQ(seen.size(), 5u);
}

// While a request stuck on a device that stopped reading holds the transport, a call with a
// shorter time-out never leaves: every form, the generated clients' included, ends it as not
// sent (which tells the caller that a resend is safe), never as unanswered, and nothing of it
// reaches the device.
TEST(RouterClientSends, ARequestThatNeverLeftEndsAsNotSentInEveryForm) {
    ScriptedDevice device{ByFunction};
    auto transport = std::make_unique<TellsLargeSends>();
    std::atomic<bool> const& largeBegun = transport->largeBegun;
    RouterClientOptions settings;
    settings.callbackTimeoutMs = 300;
    settings.sendTimeoutMs = 300;
    RouterClient client(std::move(transport), settings);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    RouterClientSendOptions options;
    options.timeoutMs = kCallTimeoutMs;
    auto stopped = client.send("", 1, functionUid(kService, kStopReading), 0, options);
    while (device.requests < 1) std::this_thread::sleep_for(milliseconds(1));
    auto large = std::async(std::launch::async, [&] {
        try {
            client.call(LargePayload(), functionUid(kService, kSize), options);
        } catch (std::exception const&) {
            // Ended by the disconnect below.
        }
    });
    while (!largeBegun) std::this_thread::sleep_for(milliseconds(1));  // it holds the sending turn

    Ending const notSent{METHOD_TIMEOUT, "request not sent within 300 ms"};
    uint32_t const uid = functionUid(kService, kEcho);
    for (Form form : {Form::kCallback, Form::kTimeout, Form::kFuture}) {
        Sending sending;
        EXPECT_EQ(CallUidIn(form, client, "x", uid, 1, 0, sending, 300), notSent) << NameOf(form);
    }
    RouterClientSendOptions shortOptions;
    shortOptions.timeoutMs = 300;
    auto const endingOf = [](std::function<void()> const& call) -> Ending {
        try {
            call();
            return {0, "answered"};
        } catch (ZDetailedException const& e) {
            Error const error = e.getErrorRecord().getError();
            return {static_cast<uint32_t>(error.sub_error_code()), error.description()};
        } catch (std::exception const& e) {
            return {~0u, e.what()};
        }
    };
    char const kTimeoutText[] = "timeout detected: TestClient::Echo\n";
    EXPECT_EQ(endingOf([&] { client.call("x", uid, shortOptions); }), notSent) << "call";
    EXPECT_EQ(endingOf([&] {
                  ClientCall::Call<void>(&client, std::string("x"), uid, 0, shortOptions,
                                         kTimeoutText);
              }),
              notSent)
        << "generated blocking form";
    EXPECT_EQ(endingOf([&] {
                  ClientCall::AsyncCall<void>(&client, std::string("x"), uid, 0, shortOptions,
                                              kTimeoutText)
                      .get();
              }),
              notSent)
        << "generated future form";
    std::promise<Error> record;
    ClientCall::CallWithCallback(&client, std::string("x"), uid, 0,
                                 std::function<void(Error const&)>(
                                     [&](Error const& error) { record.set_value(error); }));
    auto recorded = record.get_future();
    ASSERT_EQ(recorded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Error const error = recorded.get();
    EXPECT_EQ((Ending{static_cast<uint32_t>(error.sub_error_code()), error.description()}),
              notSent)
        << "generated response-function form";

    client.disconnect();
    large.get();
    EXPECT_EQ(device.requests, 1);
}

// A device id the header's 8-bit field cannot carry ends the call at once in every form; no
// request goes out (none reaches the device that the id's low bits name).
TEST_F(RouterClientTest, ADeviceIdBeyondTheHeaderFieldIsRefusedInEveryForm) {
    std::string const refused = "device id 258 does not fit the frame header (0 to 255)";
    for (Form form : {Form::kCallback, Form::kTimeout, Form::kFuture}) {
        Sending sending;
        EXPECT_EQ(CallIn(form, *client, "x", kEcho, 258, sending),
                  (Ending{INVALID_DEVICE, refused}))
            << NameOf(form);
        EXPECT_EQ(sending.returned.sub_error_code(), INVALID_DEVICE) << NameOf(form);
    }
    for (uint32_t deviceId : {256u, 258u, 0xFFFFFFFFu}) {
        try {
            client->call("x", functionUid(kService, kEcho), options, deviceId);
            ADD_FAILURE() << "device id " << deviceId << " was taken";
        } catch (ZDetailedException const& e) {
            EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), INVALID_DEVICE);
        }
    }
    EXPECT_EQ(device.requests, 0);
    EXPECT_EQ(client->call("x", functionUid(kService, kEcho), options, 255).payload(), "x");
}

// A device that answers an ended request late, after its message id came back for a call of
// another function: the late answer (its header names the ended request's function) reaches no
// call in any form; each call waits on for its own answer.
TEST(RouterClientAnswers, ALateAnswerOfAnotherFunctionUnderAReusedIdAnswersNoCall) {
    constexpr uint32_t kAfterALateOne = 10;
    ScriptedDevice device{[](Frame const& request) {
        ScriptedDevice::Reply reply;
        if (HeaderWords::FunctionId(request.header().service_info()) == kAfterALateOne) {
            Frame late = ScriptedDevice::Answer(request, "late answer of another function");
            late.mutable_header()->set_service_info(HeaderWords::ComposeServiceInfo(kService, kSilent));
            reply.frames.push_back(late);
            Frame other = ScriptedDevice::Answer(request, "late answer of another service");
            other.mutable_header()->set_service_info(
                HeaderWords::ComposeServiceInfo(kService + 1, kAfterALateOne));
            reply.frames.push_back(other);
        }
        Frame own = ScriptedDevice::Answer(request, request.payload());
        uint32_t const words = request.header().service_info();
        own.mutable_header()->set_service_info(HeaderWords::ComposeServiceInfo(
            HeaderWords::ServiceId(words), HeaderWords::FunctionId(words), 1));
        reply.frames.push_back(own);
        return reply;
    }};
    RouterClient client(std::make_unique<TransportClientTcp>(true), ShortSendBound());
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    uint32_t const uid = functionUid(kService, kAfterALateOne);
    for (Form form : {Form::kCallback, Form::kTimeout, Form::kFuture}) {
        Sending sending;
        EXPECT_EQ(CallUidIn(form, client, "mine", uid, 1, 0, sending), (Ending{0, "mine"}))
            << NameOf(form);
    }
    RouterClientSendOptions options;
    EXPECT_EQ(client.call("blocking", uid, options).payload(), "blocking");
    // Service version 1 is what a device answers with, whatever version the request named.
    Frame answer;
    ASSERT_TRUE(client.exchange("version 2", 2, uid, 0, options, answer, {}));
    EXPECT_EQ(answer.payload(), "version 2");
}

// A peer that sends each request back as it came (an echo service on the device's port, a
// reflecting link) answers nothing: a frame of type request is no answer, in any form; every
// call ends with its time-out, none as answered.
TEST(RouterClientAnswers, ARequestSentBackIsNoAnswer) {
    ScriptedDevice device{[](Frame const& request) {
        ScriptedDevice::Reply reply;
        reply.frames.push_back(request);
        return reply;
    }};
    RouterClientOptions settings;
    settings.callbackTimeoutMs = 200;
    RouterClient client(std::make_unique<TransportClientTcp>(true), settings);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    uint32_t const uid = functionUid(kService, kEcho);
    for (Form form : {Form::kCallback, Form::kTimeout, Form::kFuture}) {
        Sending sending;
        Ending const ending = CallUidIn(form, client, "reflected", uid, 1, 0, sending, 200);
        EXPECT_EQ(ending.subCode, METHOD_TIMEOUT) << NameOf(form) << ": " << ending;
    }
    RouterClientSendOptions options;
    options.timeoutMs = 200;
    try {
        client.call("reflected", uid, options);
        ADD_FAILURE() << "a reflected request was taken for the answer";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), METHOD_TIMEOUT);
    }
    EXPECT_EQ(device.requests, 4);
}

// A function uid whose service id does not fit the header's 12-bit field, or a service version
// beyond its 4 bits, ends the call at once in every form: masked, it would reach another service
// (0x10020001 names service 2, 0xF0020091 Base function 145). Nothing goes out.
TEST_F(RouterClientTest, AServiceIdOrVersionBeyondItsHeaderFieldIsRefusedInEveryForm) {
    struct Case {
        uint32_t uid;
        uint32_t version;
        Ending ending;
    };
    std::vector<Case> const cases{
        {0x10020001u,
         1,
         {UNSUPPORTED_SERVICE, "service id 4098 does not fit the frame header (0 to 4095)"}},
        {0xF0020091u,
         1,
         {UNSUPPORTED_SERVICE, "service id 61442 does not fit the frame header (0 to 4095)"}},
        {0xFFFFFFFFu,
         1,
         {UNSUPPORTED_SERVICE, "service id 65535 does not fit the frame header (0 to 4095)"}},
        {functionUid(kService, kEcho),
         16,
         {INVALID_PARAM, "service version 16 does not fit the frame header (0 to 15)"}},
        {functionUid(kService, kEcho),
         0xFFFFFFFFu,
         {INVALID_PARAM, "service version 4294967295 does not fit the frame header (0 to 15)"}},
    };
    for (Case const& c : cases) {
        for (Form form : {Form::kCallback, Form::kTimeout, Form::kFuture}) {
            Sending sending;
            EXPECT_EQ(CallUidIn(form, *client, "x", c.uid, c.version, 0, sending), c.ending)
                << NameOf(form) << " " << c.uid;
            EXPECT_EQ(sending.returned.sub_error_code(), c.ending.subCode) << NameOf(form);
        }
        Frame answer;
        try {
            client->exchange("x", c.version, c.uid, 0, options, answer, {});
            ADD_FAILURE() << "uid " << c.uid << " version " << c.version << " was taken";
        } catch (ZDetailedException const& e) {
            EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), c.ending.subCode);
            EXPECT_EQ(e.getErrorRecord().getError().description(), c.ending.text);
        }
    }
    EXPECT_EQ(device.requests, 0);
    Frame answer;
    ASSERT_TRUE(client->exchange("x", 15, functionUid(0xFFF, kEcho), 0, options, answer, {}));
    EXPECT_EQ(HeaderWords::ServiceId(answer.header().service_info()), 0xFFFu);
    EXPECT_EQ(HeaderWords::ServiceVersion(answer.header().service_info()), 15u);

    // The session id the client writes into every request is checked the same way.
    client->setSessionId(0x10001);
    try {
        client->call("x", functionUid(kService, kEcho), options);
        ADD_FAILURE() << "session id 65537 was taken";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), INVALID_SESSION);
        EXPECT_EQ(e.getErrorRecord().getError().description(),
                  "session id 65537 does not fit the frame header (0 to 65535)");
    }
    EXPECT_EQ(device.requests, 1);
    client->setSessionId(0xFFFF);
    answer = client->call("x", functionUid(kService, kEcho), options);
    EXPECT_EQ(HeaderWords::SessionId(answer.header().message_info()), 0xFFFFu);
}

TEST_F(RouterClientTest, SeveralFunctionsPerServiceAndWithdrawal) {
    std::atomic<int> first{0}, second{0};
    uint32_t const a = client->addNotificationCallback(kService, [&](Frame&) {
        ++first;
        return Error();
    });
    std::mutex gate;
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> entered{false};
    uint32_t const b = client->addNotificationCallback(kService, [&](Frame&) {
        entered = true;
        std::lock_guard<std::mutex> wait(gate);
        ++second;
        return Error();
    });
    EXPECT_NE(a, b);
    client->sendWithCallback("", 1, functionUid(kService, kNotifyThenEcho), 0, nullptr);
    while (!entered) std::this_thread::yield();
    // Withdrawing waits for the run in progress.
    std::atomic<bool> withdrawn{false};
    std::thread withdrawer([&] {
        client->withdrawNotificationCallback(kService, b);
        withdrawn = true;
    });
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(withdrawn);
    closed.unlock();
    withdrawer.join();
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
    client->call("", functionUid(kService, kNotifyThenEcho), options);
    EXPECT_EQ(first.load(), 2);  // the notification was dispatched before the answer
    EXPECT_EQ(second.load(), 1);
}

TEST_F(RouterClientTest, ReconnectingEndsTheCallsOfTheOldConnection) {
    options.timeoutMs = 60000;
    int const seen = device.requests;
    auto waiting = CallAside(*client, "", kSilent, options);
    // The call waits for its answer once the device has its request (10 s at most).
    for (int i = 0; i < 10000 && device.requests == seen; ++i) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_GT(device.requests.load(), seen);
    ScriptedDevice other{ByFunction};
    auto const start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->connect("127.0.0.1", other.port));
    EXPECT_EQ(waiting.get(), DEVICE_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000));  // not its 60 s
    EXPECT_EQ(client->call("again", functionUid(kService, kEcho), options).payload(), "again");
}

TEST(RouterClientIds, PendingIdsAreSkippedAcrossTheWrap) {
    ScriptedDevice device{ByFunction};
    RouterClient client(std::make_unique<TransportClientTcp>(true), 1000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    RouterClientSendOptions options;
    RouterClientSendOptions lasting;
    lasting.timeoutMs = 600000;
    // Request id 1 is never answered; after 65536 more ids the counter passes it again.
    auto silent = client.send("", 1, functionUid(kService, kSilent), 0, lasting);
    std::vector<std::future<Frame>> echoes;
    for (int i = 0; i < 65536; ++i) {
        echoes.push_back(client.send("", 1, functionUid(kService, kEcho), 0, options));
        if (echoes.size() == 4096) {
            for (auto& echo : echoes) echo.get();
            echoes.clear();
        }
    }
    for (auto& echo : echoes) echo.get();
    EXPECT_EQ(silent.wait_for(milliseconds(0)), std::future_status::timeout);
}

TEST(RouterClientTransport, TheClientsBoundsReachWhicheverTransportItHas) {
    struct Recording : TransportClientUdp {
        void setTimeoutsMs(uint32_t connectMs, uint32_t sendMs) override {
            connect = connectMs;
            send = sendMs;
        }
        uint32_t connect = 0;
        uint32_t send = 0;
    };
    auto owned = std::make_unique<Recording>();
    Recording const& transport = *owned;
    RouterClientOptions options;
    options.connectTimeoutMs = 1234;
    options.sendTimeoutMs = 5678;
    RouterClient client(std::move(owned), options);
    EXPECT_EQ(transport.connect, 1234u);
    EXPECT_EQ(transport.send, 5678u);
}

// A blocking call's or a future's failure: the sub-code of the ZDetailedException (0: none).
template <typename Call>
uint32_t FailureOf(Call const& call) {
    try {
        call();
    } catch (ZDetailedException const& e) {
        return e.getErrorRecord().getError().sub_error_code();
    }
    return 0;
}

TEST(RouterClientIds, WhenEveryIdIsPendingCallsFailAtOnceAndNothingPendingIsTouched) {
    ScriptedDevice device{ByFunction};
    RouterClient client(std::make_unique<TransportClientTcp>(true), 600000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    std::atomic<int> ended{0}, endedByLoss{0};
    std::function<void(Frame const&)> const held = [&](Frame const& frame) {
        ++ended;
        endedByLoss += SubCode(frame) == DEVICE_DISCONNECTED;
    };
    for (int i = 0; i < 65536; ++i) {
        ASSERT_EQ(
            client.sendWithCallback("", 1, functionUid(kService, kSilent), 0, held).error_code(),
            0);
    }
    // A response function is refused and ended once with the refusal, on the receiving side.
    Responses refused;
    Error const error =
        client.sendWithCallback("", 1, functionUid(kService, kEcho), 0, refused.function());
    EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_CLIENT);
    EXPECT_EQ(error.sub_error_code(), NO_MORE_STORAGE_SPACE);
    ASSERT_TRUE(refused.waitFor(1, milliseconds(5000)));
    EXPECT_EQ(SubCode(refused.frames[0]), NO_MORE_STORAGE_SPACE);
    EXPECT_NE(refused.threads[0], std::this_thread::get_id());
    // A future is ready at once, a blocking call throws at once.
    RouterClientSendOptions options;
    options.timeoutMs = 2000;
    auto future = client.send("", 1, functionUid(kService, kEcho), 0, options);
    ASSERT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(FailureOf([&] { future.get(); }), NO_MORE_STORAGE_SPACE);
    EXPECT_EQ(FailureOf([&] { client.call("", functionUid(kService, kEcho), options); }),
              NO_MORE_STORAGE_SPACE);
    // Every pending call is still there and ends once, when the connection goes.
    EXPECT_EQ(ended.load(), 0);
    client.disconnect();
    EXPECT_EQ(ended.load(), 65536);
    EXPECT_EQ(endedByLoss.load(), 65536);
    EXPECT_FALSE(refused.waitFor(2, milliseconds(50)));
}

TEST(RouterClientIds, AbandonedFuturesEndWithTheirTimeOutAndFreeTheirIds) {
    ScriptedDevice device{ByFunction};
    RouterClient client(std::make_unique<TransportClientTcp>(true), 600000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    RouterClientSendOptions options;
    options.timeoutMs = 200;
    auto const start = std::chrono::steady_clock::now();
    auto kept = client.send("", 1, functionUid(kService, kSilent), 0, options);
    for (int i = 1; i < 65536; ++i) {
        (void)client.send("", 1, functionUid(kService, kSilent), 0, options);  // abandoned
    }
    ASSERT_EQ(kept.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
    EXPECT_EQ(FailureOf([&] { kept.get(); }), METHOD_TIMEOUT);
    // Their ids serve again. The device reads the 65,536 requests before this one: on a busy
    // machine that takes a while.
    Responses echo;
    EXPECT_EQ(client.sendWithCallback("x", 1, functionUid(kService, kEcho), 0, echo.function())
                  .error_code(),
              0);
    ASSERT_TRUE(echo.waitFor(1, std::chrono::seconds(120)));
    EXPECT_EQ(SubCode(echo.frames[0]), 0u);
    EXPECT_EQ(echo.frames[0].payload(), "x");
}

// A caller that keeps its record and its response functions in step with a lock of its own, held
// across an asynchronous send. A function that ran inside the caller's send would wait for that
// lock for ever: such a run is recorded instead.
class CallerWithLock {
public:
    explicit CallerWithLock(RouterClient& client) : client(client) {}

    // sendWithTimeout under the caller's lock; returns what the send returned.
    Error sendLocked(uint32_t function) {
        std::lock_guard<std::mutex> hold(lock);
        inside = std::this_thread::get_id();
        Error const sent = client.sendWithTimeout("", 1, functionUid(kService, function), 0, 1000,
                                                  [this](Frame const& frame) { ended(frame); });
        inside = std::thread::id();
        return sent;
    }
    std::function<void(Frame const&)> function() {
        return [this](Frame const& frame) { ended(frame); };
    }

    Responses responses;
    std::atomic<bool> ranInsideTheSend{false};

private:
    void ended(Frame const& frame) {
        if (inside.load() == std::this_thread::get_id()) {
            ranInsideTheSend = true;  // taking the lock here would never return
        } else {
            std::lock_guard<std::mutex> hold(lock);
        }
        responses.function()(frame);
    }

    RouterClient& client;
    std::mutex lock;
    std::atomic<std::thread::id> inside{};
};

// The device resets the connection while nothing receives: `pending` is on the wire, and the
// reset has reached this host when this returns.
void ResetWhileNobodyReceives(RouterClient& client, CallerWithLock& caller) {
    client.sendWithTimeout("", 1, functionUid(kService, kReset), 0, 60000, caller.function());
    std::this_thread::sleep_for(milliseconds(200));
}

// A send that is the first to see the lost connection returns 2/50 at once; every pending
// function ends once with 2/50 on the receiving side, never inside the send.
void ExpectLossEndedOnTheReceivingSide(CallerWithLock& caller, Error const& sent,
                                       std::chrono::steady_clock::duration took) {
    EXPECT_EQ(sent.sub_error_code(), DEVICE_DISCONNECTED);
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_FALSE(caller.ranInsideTheSend.load());
    ASSERT_TRUE(caller.responses.waitFor(2));
    for (auto const& frame : caller.responses.frames)
        EXPECT_EQ(SubCode(frame), DEVICE_DISCONNECTED);
    EXPECT_FALSE(caller.responses.waitFor(3, milliseconds(50)));
}

TEST(RouterClientLoss, ASendThatSeesTheLossRunsNoFunctionWithAPolledTransport) {
    ScriptedDevice device{ByFunction};
    RouterClient client(std::make_unique<TransportClientTcp>(false), 60000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    CallerWithLock caller(client);
    ResetWhileNobodyReceives(client, caller);  // the owner does not poll meanwhile
    auto const start = std::chrono::steady_clock::now();
    Error const sent = caller.sendLocked(kEcho);
    auto const took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(caller.ranInsideTheSend.load());
    EXPECT_FALSE(caller.responses.waitFor(1, milliseconds(0)));  // nothing before the next poll
    std::atomic<bool> polling{true};
    std::thread owner([&] {
        while (polling) client.processReceive(10000);
    });
    ExpectLossEndedOnTheReceivingSide(caller, sent, took);
    for (auto const& thread : caller.responses.threads) EXPECT_EQ(thread, owner.get_id());
    polling = false;
    owner.join();
}

TEST(RouterClientLoss, ASendThatSeesTheLossRunsNoFunctionWhileTheReceiverIsBusy) {
    ScriptedDevice device{ByFunction};
    RouterClient client(std::make_unique<TransportClientTcp>(true), 60000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    // The receiving thread is held in a response function while the device resets.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    client.sendWithCallback("", 1, functionUid(kService, kEcho), 0, [&](Frame const&) {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    CallerWithLock caller(client);
    ResetWhileNobodyReceives(client, caller);
    auto const start = std::chrono::steady_clock::now();
    Error const sent = caller.sendLocked(kEcho);
    auto const took = std::chrono::steady_clock::now() - start;
    release.set_value();
    ExpectLossEndedOnTheReceivingSide(caller, sent, took);
    for (auto const& thread : caller.responses.threads) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// The answer of a blocking call made from a response function: its payload, or the sub-code it
// failed with.
struct NestedCall {
    std::string payload;
    uint32_t failure = 0;
};

NestedCall CallFromAResponseFunction(RouterClient& client) {
    std::promise<NestedCall> result;
    client.sendWithCallback("outer", 1, functionUid(kService, kEcho), 0, [&](Frame const&) {
        RouterClientSendOptions options;
        options.timeoutMs = 20000;
        NestedCall nested;
        try {
            nested.payload = client.call("inner", functionUid(kService, kEcho), options).payload();
        } catch (ZDetailedException const& e) {
            nested.failure = e.getErrorRecord().getError().sub_error_code();
        }
        result.set_value(nested);
    });
    return result.get_future().get();
}

TEST(RouterClientHandOver, ATransportConnectedBeforeItIsHandedOverIsTakenOver) {
    ScriptedDevice first{ByFunction};
    ScriptedDevice device{ByFunction};
    auto transport = std::make_unique<TransportClientTcp>(true);
    ASSERT_TRUE(transport->connect("127.0.0.1", first.port));
    RouterClient client(std::move(transport), 60000);
    EXPECT_EQ(client.transport().receivesOnOwnThread(), false);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    // A blocking call from a response function receives its own answer.
    NestedCall const nested = CallFromAResponseFunction(client);
    EXPECT_EQ(nested.failure, 0u);
    EXPECT_EQ(nested.payload, "inner");
    // disconnect() does not wait for a response function that runs long.
    std::promise<void> entered;
    std::promise<void> release;
    std::promise<void> finished;
    std::shared_future<void> released = release.get_future().share();
    client.sendWithCallback("", 1, functionUid(kService, kEcho), 0, [&](Frame const&) {
        entered.set_value();
        released.wait_for(std::chrono::seconds(5));
        finished.set_value();
    });
    entered.get_future().wait();
    auto const start = std::chrono::steady_clock::now();
    client.disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
    release.set_value();
    finished.get_future().wait();  // the function uses this test's locals
}

TEST(RouterClientHandOver, ATransportThatKeepsItsThreadRefusesNestedCallsAtOnce) {
    ScriptedDevice device{ByFunction};
    RouterClient client(std::make_unique<KeepsItsThread>(), 60000);
    ASSERT_TRUE(client.connect("127.0.0.1", device.port));
    RouterClientSendOptions options;
    EXPECT_EQ(client.call("direct", functionUid(kService, kEcho), options).payload(), "direct");
    auto const start = std::chrono::steady_clock::now();
    NestedCall const nested = CallFromAResponseFunction(client);
    EXPECT_EQ(nested.failure, METHOD_FAILED);
    // At once, noise aside, not after the nested call's 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000));
    // Asynchronous calls from a response function still work there.
    Responses inner;
    client.sendWithCallback("outer", 1, functionUid(kService, kEcho), 0, [&](Frame const&) {
        client.sendWithCallback("inner", 1, functionUid(kService, kEcho), 0, inner.function());
    });
    ASSERT_TRUE(inner.waitFor(1));
    EXPECT_EQ(inner.frames[0].payload(), "inner");
}

}  // namespace
}  // namespace Api
}  // namespace Tamrix

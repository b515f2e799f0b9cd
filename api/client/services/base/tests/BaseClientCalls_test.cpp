// The call forms of a generated client, shown on BaseClient over a scriptable router client:
// blocking results and failures, futures completed by response functions, response decoding for
// the response-function form, subscriptions, unsubscription and delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/client/FrameHandler.h"
#include "api/client/services/base/BaseClient.h"
#include "api/client/services/base/tests/FakeRouterClient.h"
#include "api/common/ZDetailedException.h"

namespace {

using namespace Tamrix::Api;
using clienttest::FakeRouterClient;
using Tamrix::Api::Base::BaseClient;

// Used wherever a test needs bytes that fail to decode: as a result they must raise the decoding
// error, and as the payload of a method without result they must be ignored.
std::string const kGarbage("\xFF\xFF\xFF", 3);  // no message parses from it

// Expected payloads are compared byte for byte with what the client sent, so both sides come from
// SerializeAsString on equal messages.
template <typename M>
std::string Bytes(M const& message) {
    return message.SerializeAsString();
}

// The casts let tests write codes as the same plain numbers that appear in frame headers; the text
// becomes the description the tests compare later.
Error MakeError(int code, int subCode, std::string const& text) {
    return ZError::fillError(static_cast<ErrorCodes>(code), static_cast<SubErrorCodes>(subCode),
                             text);
}

// Counts calls and lets a test wait for a number of them.
class Counter {
public:
    // Increments under the mutex and wakes every waiter, so each one rechecks its own threshold.
    void Add() {
        std::lock_guard<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
    }
    // Returns false if the count has not reached n within ten seconds, so ASSERT_TRUE fails the
    // test instead of hanging. The predicate form also covers spurious wakeups and calls made
    // before the wait began.
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
    int Value() {
        std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

// Each test gets a new router and client. The client holds a pointer to router, so router is
// declared first and is destroyed after the client.
class BaseClientCalls : public ::testing::Test {
protected:
    // The lambda copies payload so replies stay valid after the caller's string is gone. It
    // replaces any earlier reply rule for all later requests.
    void ReplyWith(std::string const& payload) {
        router.reply = [payload](clienttest::SentRequest const&) {
            return FakeRouterClient::Ready(payload);
        };
    }
    // The future holds an exception instead of a frame, which is how a router client reports an
    // error it stored; BlockingFormPassesOnWhatTheRouterStored expects the client to rethrow it as
    // it is.
    void ReplyThrowing(ZError const& error) {
        router.reply = [error](clienttest::SentRequest const&) {
            std::promise<Frame> promise;
            promise.set_exception(std::make_exception_ptr(ZDetailedException(error)));
            return promise.get_future();
        };
    }
    // Sends a notification frame of service 2 with this message id to the client's dispatcher.
    Error Notify(uint32_t messageId, std::string const& payload) {
        Frame frame;
        frame.mutable_header()->set_message_info(messageId);
        // Service 2 sits in the upper 16 bits, matching uids such as 0x20001 that BaseClient
        // sends. The message id is the key a subscription registered under.
        frame.mutable_header()->set_service_info(2u << 16);
        frame.set_payload(payload);
        // Returns the dispatcher's verdict: ERROR_NONE when a subscription matched, or
        // UNREGISTERED_NOTIFICATION_RECEIVED as sub-code. Callbacks run on another thread, so
        // tests wait with Counter.
        return router.notify(frame);
    }

    FakeRouterClient router;
    BaseClient client{&router};
    // Default-constructed for each test; a test that sets timeoutMs changes it for every later
    // call in that test.
    RouterClientSendOptions options;
};

TEST_F(BaseClientCalls, BlockingFormReturnsTheParsedResult) {
    Common::UserProfileHandle handle;
    handle.set_identifier(42);
    ReplyWith(Bytes(handle));
    Base::FullUserProfile profile;
    profile.set_password("secret");
    // The identifier 42 must come back through the client's parse of the reply bytes.
    EXPECT_EQ(client.CreateUserProfile(profile, 3, options).identifier(), 42u);
    auto const sent = router.last();
    // 0x20001 is service 2 in the upper 16 bits and function 1 in the lower 16 bits.
    EXPECT_EQ(sent.functionUid, 0x20001u);
    EXPECT_EQ(sent.payload, Bytes(profile));

    ReplyWith("");  // an empty payload is a message with every field at its default
    EXPECT_EQ(client.ReadAllUserProfiles(0, options).user_profiles_size(), 0);
    ReplyWith(kGarbage);  // a method without result does not look at the payload
    EXPECT_NO_THROW(client.ClearFaults(0, options));
    // ClearFaults takes no request, so it sends an empty payload under function 146, which is
    // 0x92.
    EXPECT_EQ(router.last().payload, "");
    EXPECT_EQ(router.last().functionUid, 0x20092u);
}

TEST_F(BaseClientCalls, BlockingFormRefusesAResultThatDoesNotParse) {
    ReplyWith(kGarbage);
    try {
        // The MapHandle result cannot parse from kGarbage, so the blocking form must throw the
        // client-side decoding error rather than return a default handle.
        client.CreateMap(Base::Map(), 0, options);
        FAIL() << "no exception";
    } catch (ZDetailedException const& e) {
        Error const error = e.getErrorRecord().getError();
        EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_CLIENT);
        EXPECT_EQ(error.sub_error_code(), PAYLOAD_DECODING_ERR);
        EXPECT_EQ(error.description(),
                  "Deserialization error: the payload could not be deserialized.");
    }
}

TEST_F(BaseClientCalls, BlockingFormPassesOnWhatTheRouterStored) {
    ZError const stored(MakeError(3, 22, "arm in fault"));
    ReplyThrowing(stored);
    try {
        client.GetArmState(0, options);
        FAIL() << "no exception";
    } catch (ZDetailedException const& e) {
        // Equal what() texts show that the router's exception arrives with the same error record
        // and is not rewrapped.
        EXPECT_EQ(std::string(e.what()), ZDetailedException(stored).what());
    }
}

TEST_F(BaseClientCalls, TimeOutsCoverSilenceAndDeferredFutures) {
    // No reply rule is set yet, so nothing answers and the wait runs for the full 20 ms.
    options.timeoutMs = 20;
    auto const start = std::chrono::steady_clock::now();
    try {
        client.ClearFaults(0, options);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "timeout detected: BaseClient::ClearFaults\n");
        // 18 characters for "timeout detected: ", 12 for "BaseClient::", 11 for "ClearFaults" and
        // 1 for the newline, which is part of the text.
        EXPECT_EQ(std::string(e.what()).size(), 42u);
    }
    // The time-out is not cut short: at least timeoutMs passes before the throw.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    // A deferred future never becomes ready by waiting: it counts as a time-out at once.
    options.timeoutMs = 60000;
    router.reply = [](clienttest::SentRequest const&) {
        return std::async(std::launch::deferred, [] { return Frame(); });
    };
    // With 60000 ms, only treating the deferred status as a time-out lets this throw at once
    // instead of after a minute.
    EXPECT_THROW(client.Stop(0, options), std::runtime_error);

    // timeoutMs 0 still takes an answer that is already there.
    options.timeoutMs = 0;
    ReplyWith("");
    EXPECT_NO_THROW(client.Stop(0, options));
}

TEST_F(BaseClientCalls, AsyncFormSendsAtOnceAndCompletesFromTheResponseFunction) {
    // The value in force at the call is what the router client must receive; raising it afterwards
    // must not change the sent options.
    options.timeoutMs = 30;
    Base::MappingHandle request;
    request.set_identifier(7);
    std::string const expected = Bytes(request);
    auto future = client.ReadMapping_async(request, 5, options);
    request.set_identifier(8);  // what was sent is already serialized
    options.timeoutMs = 60000;
    auto const sent = router.last();
    // The async form hands a response function to the router client instead of waiting on a future
    // of its own.
    EXPECT_TRUE(sent.withCallback);
    EXPECT_EQ(sent.payload, expected);
    EXPECT_EQ(sent.deviceId, 5u);
    EXPECT_EQ(sent.options.timeoutMs, 30u);  // the call's time-out goes to the router client
    // Nothing has answered yet, so the future is still pending.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The router client's time-out answer after the call's time-out: the time-out text.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // An error frame with code 2, sub-code 131 that comes after the time-out becomes the time-out
    // text, not a device error.
    sent.response(FrameHandler::ErrorFrame(0, MakeError(2, 131, "no response")));
    try {
        future.get();
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "timeout detected: BaseClient::ReadMapping\n");
    }
    // The same code before the time-out is an error answer like any other.
    auto early = client.ReadMapping_async(request, 5, options);
    // The same code within the time-out reaches get() as a ZDetailedException.
    router.last().response(FrameHandler::ErrorFrame(0, MakeError(2, 131, "from the device")));
    EXPECT_THROW(early.get(), ZDetailedException);
    // The first answer stands.
    auto once = client.ReadMapping_async(request, 5, options);
    router.last().response(Frame());
    // The second call of the same response function must be absorbed: the future keeps the first,
    // successful answer.
    router.last().response(FrameHandler::ErrorFrame(0, MakeError(3, 22, "late")));
    EXPECT_NO_THROW(once.get());

    // A reply that throws reaches get() of the async form as a ZDetailedException.
    ReplyThrowing(ZError(MakeError(1, 5, "")));
    EXPECT_THROW(client.DeleteMapping_async(request, 0, options).get(), ZDetailedException);
    ReplyWith("");
    EXPECT_NO_THROW(client.DeleteMapping_async(request, 0, options).get());
    ReplyWith(kGarbage);  // a result that does not parse
    try {
        client.ReadMapping_async(request, 0, options).get();
        FAIL() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), PAYLOAD_DECODING_ERR);
    }
}

TEST_F(BaseClientCalls, DroppingAnAsyncFutureNeitherWaitsNorStopsTheCall) {
    options.timeoutMs = 60000;
    auto const start = std::chrono::steady_clock::now();
    { auto dropped = client.StopSequence_async(0, options); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(router.requests.size(), 1u);
    router.last().response(Frame());  // the answer of a dropped future goes nowhere
}

TEST_F(BaseClientCalls, AsyncCallsAreAllInFlightAtOnce) {
    constexpr uint32_t kCalls = 10;
    std::vector<std::future<Base::ArmStateInformation>> futures;
    // Each call targets device i, and all ten requests must be recorded before any answer.
    for (uint32_t i = 0; i < kCalls; ++i) futures.push_back(client.GetArmState_async(i, options));
    ASSERT_EQ(router.requests.size(), kCalls);
    // Answered in reverse order: each future gets its own answer.
    for (uint32_t i = kCalls; i-- > 0;) {
        Base::ArmStateInformation state;
        state.set_active_state(i);
        Frame frame;
        frame.set_payload(Bytes(state));
        // requests[i] belongs to the i-th call, so active_state i shows which future the answer
        // reached.
        router.requests[i].response(frame);
    }
    for (uint32_t i = 0; i < kCalls; ++i) EXPECT_EQ(futures[i].get().active_state(), i);
}

// One response frame, with the Error and the result the CreateMap response function must report
// for it. When header is false, the frame has no header at all.
struct DecodeCase {
    char const* what;
    bool header;
    // The error code sits in bits 12 and up and the sub-code in the low 12 bits: (15u << 12) |
    // 0xFFF gives code 15, sub-code 0xFFF.
    uint32_t frameInfo;
    std::string payload;
    int code;
    int subCode;
    std::string text;
    uint32_t identifier;  // of the result
};

TEST_F(BaseClientCalls, ResponseFunctionsDecodeByTheHeaderAndThePayload) {
    Base::MapHandle handle;
    handle.set_identifier(12);
    Error const detailed = MakeError(3, 22, "arm in fault");
    std::string const deserialization =
        "Deserialization error: the payload could not be deserialized.";
    std::string const nonDetailed = "non-detailed error received from server";
    std::string const nonParsable = "non-parsable error received from server";
    // A nonzero header code alone marks an error. The payload is then read as an Error record,
    // which wins only if it parses and has a nonzero code. Otherwise the header's codes are kept
    // with a fixed text, and the result stays default.
    DecodeCase const cases[] = {
        {"no header: success", false, 0, Bytes(handle), 0, 0, "", 12},
        {"sub-code alone is no error", true, 5, Bytes(handle), 0, 0, "", 12},
        {"empty success payload", true, 0, "", 0, 0, "", 0},
        {"result does not parse", true, 0, kGarbage, 2, 13, deserialization, 0},
        {"error without payload", true, (1 << 12) | 5, "", 1, 5, nonDetailed, 0},
        {"detailed error wins", true, (1 << 12) | 5, Bytes(detailed), 3, 22, "arm in fault", 0},
        {"error record without code", true, (3 << 12) | 1, Bytes(MakeError(0, 17, "gone")), 3, 1,
         nonDetailed, 0},
        {"error does not parse", true, (4 << 12) | 7, kGarbage, 4, 7, nonParsable, 0},
        {"undefined code passes", true, (15u << 12) | 0xFFF, kGarbage, 15, 0xFFF, nonParsable, 0},
    };
    // Each case makes a new request; router.last() is that request, so cases share no response
    // function.
    for (auto const& c : cases) {
        int calls = 0;
        Error error;
        Base::MapHandle result;
        client.CreateMap_callback(
            Base::Map(),
            [&](Error const& e, Base::MapHandle const& r) {
                ++calls;
                error = e;
                result = r;
            },
            0);
        Frame frame;
        if (c.header) frame.mutable_header()->set_frame_info(c.frameInfo);
        frame.set_payload(c.payload);
        router.last().response(frame);
        // Exactly one call per response, whatever the outcome.
        EXPECT_EQ(calls, 1) << c.what;
        EXPECT_EQ(static_cast<int>(error.error_code()), c.code) << c.what;
        EXPECT_EQ(static_cast<int>(error.sub_error_code()), c.subCode) << c.what;
        EXPECT_EQ(error.description(), c.text) << c.what;
        EXPECT_EQ(result.identifier(), c.identifier) << c.what;
    }
}

TEST_F(BaseClientCalls, ResponseFunctionWithoutResultAndItsEdges) {
    router.callbackResult = MakeError(2, 1, "not sent");  // looked at by nobody
    std::vector<Error> seen;
    std::function<void(Error const&)> user = [&](Error const& e) { seen.push_back(e); };
    client.PauseAction_callback(user, 4);
    user = nullptr;  // the response function holds its own copy
    auto const sent = router.last();
    EXPECT_EQ(sent.functionUid, 0x20031u);
    EXPECT_EQ(sent.payload, "");
    EXPECT_EQ(sent.deviceId, 4u);
    Frame frame;
    frame.set_payload(kGarbage);  // success: the payload is not read
    sent.response(frame);
    // Header code 1 without payload takes the non-detailed path and is reported as
    // ERROR_PROTOCOL_SERVER.
    frame.mutable_header()->set_frame_info((1 << 12) | 5);
    frame.clear_payload();
    sent.response(frame);  // called twice: decoded twice
    ASSERT_EQ(seen.size(), 2u);
    // Success gives a default Error: ERROR_NONE and an empty description.
    EXPECT_EQ(seen[0].error_code(), ERROR_NONE);
    EXPECT_EQ(seen[0].description(), "");
    EXPECT_EQ(seen[1].error_code(), ERROR_PROTOCOL_SERVER);

    // An empty user function sends the same request with an empty response function.
    client.PauseAction_callback(nullptr, 4);
    EXPECT_EQ(router.last().functionUid, 0x20031u);
    // The router client receives no response function, so nothing can be called later.
    EXPECT_FALSE(static_cast<bool>(router.last().response));

    // A response function does not need its client.
    int calls = 0;
    {
        // other is destroyed at the end of this block, before its response is delivered.
        BaseClient other(&router);
        other.GetControlMode_callback(
            [&](Error const& e, Base::ControlModeInformation const& r) {
                ++calls;
                EXPECT_EQ(e.error_code(), ERROR_DEVICE);
                EXPECT_EQ(r.control_mode(), 0u);
            },
            0);
    }
    Frame error;
    // Code 3, sub-code 0, no payload: the callback must still see ERROR_DEVICE and a default
    // result.
    error.mutable_header()->set_frame_info(3 << 12);
    router.last().response(error);
    EXPECT_EQ(calls, 1);
}

TEST_F(BaseClientCalls, SubscriptionRegistersUnderTheLow16BitsOfItsIdentifier) {
    Common::NotificationHandle handle;
    // 65537 is 0x10001; its low 16 bits are 1, so notifications with message id 1 reach this
    // callback.
    handle.set_identifier(65537);
    ReplyWith(Bytes(handle));
    Counter delivered;
    std::atomic<uint32_t> state{0};
    auto const got = client.OnNotificationArmStateTopic(
        [&](Base::ArmStateNotification n) {
            state = n.active_state();
            delivered.Add();
        },
        Common::NotificationOptions(), 0, options);
    // The caller gets the full identifier back; only the registration key is cut to 16 bits.
    EXPECT_EQ(got.identifier(), 65537u);
    // 0x200B0 is function 176 (0xB0) in service 2.
    EXPECT_EQ(router.last().functionUid, 0x200B0u);

    Base::ArmStateNotification notification;
    notification.set_active_state(3);
    EXPECT_EQ(Notify(1, Bytes(notification)).error_code(), ERROR_NONE);
    ASSERT_TRUE(delivered.WaitFor(1));
    EXPECT_EQ(state.load(), 3u);
    // Message id 2 matches no registration, so the dispatcher refuses it and runs no callback.
    EXPECT_EQ(Notify(2, Bytes(notification)).sub_error_code(), UNREGISTERED_NOTIFICATION_RECEIVED);
}

TEST_F(BaseClientCalls, SubscriptionsWithEqualOrOtherKeys) {
    Counter first, second;
    Common::NotificationHandle handle;
    handle.set_identifier(5);
    ReplyWith(Bytes(handle));
    client.OnNotificationActionTopic([&](Base::ActionNotification) { first.Add(); },
                                     Common::NotificationOptions(), 0, options);
    handle.set_identifier(6);
    ReplyWith(Bytes(handle));
    client.OnNotificationActionTopic([&](Base::ActionNotification) { second.Add(); },
                                     Common::NotificationOptions(), 0, options);
    Notify(5, "");
    ASSERT_TRUE(first.WaitFor(1));
    // The pause gives a wrongly routed run time to show up in second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(second.Value(), 0);

    // An empty callback still registers (its notifications are accepted and run nothing).
    handle.set_identifier(9);
    ReplyWith(Bytes(handle));
    client.OnNotificationUserTopic(nullptr, Common::NotificationOptions(), 0, options);
    EXPECT_EQ(Notify(9, "").error_code(), ERROR_NONE);
}

TEST_F(BaseClientCalls, FailedSubscriptionsRegisterNothing) {
    ReplyWith(kGarbage);  // the handle does not parse
    try {
        client.OnNotificationRobotEventTopic([](Base::RobotEventNotification) {},
                                             Common::NotificationOptions(), 0, options);
        FAIL() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(), PAYLOAD_DECODING_ERR);
    }
    // Nothing was registered, so even id 0, the key a default handle would give, is refused.
    EXPECT_EQ(Notify(0, "").sub_error_code(), UNREGISTERED_NOTIFICATION_RECEIVED);

    router.reply = nullptr;  // never answered
    options.timeoutMs = 10;
    try {
        client.OnNotificationArmStateTopic([](Base::ArmStateNotification) {},
                                           Common::NotificationOptions(), 0, options);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "timeout detected: BaseClient::OnNotificationArmStateTopic\n");
    }
    // The time-out likewise leaves no registration behind.
    EXPECT_EQ(Notify(0, "").sub_error_code(), UNREGISTERED_NOTIFICATION_RECEIVED);
}

TEST_F(BaseClientCalls, UnsubscribeDropsTheLocalCallbacksOnlyWhenTheDeviceAgreed) {
    Common::NotificationHandle handle;
    handle.set_identifier(4);
    ReplyWith(Bytes(handle));
    client.OnNotificationMappingInfoTopic([](Base::MappingInfoNotification) {},
                                          Common::NotificationOptions(), 0, options);

    router.reply = nullptr;
    options.timeoutMs = 10;
    // The unsubscribe request times out, so the client keeps the callback and id 4 is still
    // accepted.
    EXPECT_THROW(client.Unsubscribe(handle, 0, options), std::runtime_error);
    EXPECT_EQ(Notify(4, "").error_code(), ERROR_NONE);

    ReplyWith("");
    client.Unsubscribe(handle, 0, options);
    // Function 97 is 0x61; the payload is the handle as the caller passed it.
    EXPECT_EQ(router.last().functionUid, 0x20061u);
    EXPECT_EQ(router.last().payload, Bytes(handle));
    // Once the device answered, the key is removed.
    EXPECT_EQ(Notify(4, "").sub_error_code(), UNREGISTERED_NOTIFICATION_RECEIVED);
}

// Once Unsubscribe returned, no run of the subscription's function begins: the one running
// finishes, the notifications waiting behind it are dropped.
TEST_F(BaseClientCalls, NoRunBeginsAfterUnsubscribeReturned) {
    Common::NotificationHandle handle;
    handle.set_identifier(8);
    ReplyWith(Bytes(handle));
    // Captured by value in the callback, so the mutex and counter live as long as any copy of the
    // callback.
    auto gate = std::make_shared<std::mutex>();
    // The test holds the gate, so the first run blocks inside the callback while the other four
    // notifications queue behind it.
    std::unique_lock<std::mutex> closed(*gate);
    auto runs = std::make_shared<std::atomic<int>>(0);
    client.OnNotificationArmStateTopic(
        [gate, runs](Base::ArmStateNotification) {
            ++*runs;
            std::lock_guard<std::mutex> wait(*gate);
        },
        Common::NotificationOptions(), 0, options);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Notify(8, "").error_code(), ERROR_NONE);
    while (*runs == 0) std::this_thread::yield();  // the first run waits at the gate
    ReplyWith("");
    // Returns while the first run is still blocked at the gate.
    client.Unsubscribe(handle, 0, options);
    // Releasing the gate lets the blocked run finish; none of the four queued runs may start.
    closed.unlock();
    // Runs come in arrival order: once a later notification's run ended, none is left.
    handle.set_identifier(9);
    ReplyWith(Bytes(handle));
    Counter later;
    client.OnNotificationUserTopic([&](Base::UserNotification) { later.Add(); },
                                   Common::NotificationOptions(), 0, options);
    Notify(9, "");
    ASSERT_TRUE(later.WaitFor(1));
    // Only the run that was already running when Unsubscribe returned is counted.
    EXPECT_EQ(runs->load(), 1);
}

// Every run calls the function the application subscribed: what it keeps carries over.
TEST_F(BaseClientCalls, AFunctionKeepsItsStateFromRunToRun) {
    Common::NotificationHandle handle;
    handle.set_identifier(10);
    ReplyWith(Bytes(handle));
    std::mutex mutex;
    std::vector<int> counts;
    Counter runs;
    client.OnNotificationControllerTopic(
        [&, count = 0](Base::ControllerNotification) mutable {
            {
                std::lock_guard<std::mutex> lock(mutex);
                counts.push_back(++count);
            }
            runs.Add();
        },
        Common::NotificationOptions(), 0, options);
    for (int i = 0; i < 3; ++i) Notify(10, "");
    ASSERT_TRUE(runs.WaitFor(3));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
}

TEST_F(BaseClientCalls, ACallbackThatThrowsEndsOnlyThatRun) {
    Common::NotificationHandle handle;
    handle.set_identifier(3);
    ReplyWith(Bytes(handle));
    Counter runs;
    client.OnNotificationNetworkTopic(
        [&](Base::NetworkNotification) {
            runs.Add();
            // The exception must stay inside this run so the dispatcher goes on to the second
            // notification.
            throw std::runtime_error("callback failed");
        },
        Common::NotificationOptions(), 0, options);
    Notify(3, "");
    Notify(3, "");
    EXPECT_TRUE(runs.WaitFor(2));
}

}  // namespace

// The Session, cyclic and Test clients against their method tables, and what sets them apart:
// BaseCyclic's RefreshFeedback without request, RefreshCommand that returns nothing yet waits,
// the Test service's id 4080, its topic with a request of its own and its two unsubscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "api/client/services/session_cyclic_test/ActuatorCyclicClient.h"
#include "api/client/services/session_cyclic_test/BaseCyclicClient.h"
#include "api/client/services/session_cyclic_test/GripperCyclicClient.h"
#include "api/client/services/session_cyclic_test/InterconnectCyclicClient.h"
#include "api/client/services/session_cyclic_test/SessionClient.h"
#include "api/client/services/session_cyclic_test/TestClient.h"
#include "api/client/services/testing/ClientRows.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

namespace {

using Tamrix::Api::Error;
using Tamrix::Api::Frame;
using Tamrix::Api::RouterClientSendOptions;
using Tamrix::Api::ZDetailedException;
using Tamrix::Api::ZError;
using Tamrix::Api::Common::NotificationHandle;
using Tamrix::Api::Common::NotificationOptions;
using Tamrix::Api::Testing::ClientTable;
using Tamrix::Api::Testing::FakeRouterClient;
using Tamrix::Api::Testing::NotificationFrame;

// Service id 1, with plain methods only and no topics; the client still registers its own
// dispatcher.
TEST(SessionClient, MethodTable) {
    using namespace Tamrix::Api::Session;
    using Client = SessionClient;
    ClientTable<Client> table("SessionClient", 1);
    METHOD(CreateSession, 1, CreateSessionInfo, NONE);
    METHOD(CloseSession, 2, NONE, NONE);
    METHOD(KeepAlive, 3, NONE, NONE);
    METHOD(GetConnections, 4, NONE, ConnectionList);
    EXPECT_EQ(table.sentUids(), table.expectedUids);
    EXPECT_EQ(table.router.registeredServices(), std::vector<uint32_t>{1});
}

TEST(BaseCyclicClient, MethodTable) {
    using namespace Tamrix::Api::BaseCyclic;
    using Client = BaseCyclicClient;
    ClientTable<Client> table("BaseCyclicClient", 3);
    METHOD(Refresh, 1, Command, Feedback);
    METHOD(RefreshCommand, 2, Command, NONE);
    // Here RefreshFeedback takes no request, unlike the other three cyclic services, whose
    // RefreshFeedback takes a MessageId.
    METHOD(RefreshFeedback, 3, NONE, Feedback);
    METHOD(RefreshCustomData, 4, CustomData, CustomData);
    EXPECT_EQ(table.sentUids(), table.expectedUids);
    EXPECT_EQ(table.router.registeredServices(), std::vector<uint32_t>{3});
}

// The three other cyclic services have one shape: every method takes a request.
template <class Client, class Command, class Feedback, class MessageId, class CustomData>
void CheckCyclicTable(char const* className, uint32_t serviceId) {
    ClientTable<Client> table(className, serviceId);
    METHOD(Refresh, 1, Command, Feedback);
    METHOD(RefreshCommand, 2, Command, NONE);
    METHOD(RefreshFeedback, 3, MessageId, Feedback);
    METHOD(RefreshCustomData, 4, MessageId, CustomData);
    EXPECT_EQ(table.sentUids(), table.expectedUids);
    EXPECT_EQ(table.router.registeredServices(), std::vector<uint32_t>{serviceId});
}

TEST(ActuatorCyclicClient, MethodTable) {
    namespace S = Tamrix::Api::ActuatorCyclic;
    CheckCyclicTable<S::ActuatorCyclicClient, S::Command, S::Feedback, S::MessageId, S::CustomData>(
        "ActuatorCyclicClient", 11);
    // A unique function id is the service id shifted up 16 bits with the function id in the low
    // bits: 11 is 0xB, so function 1 gives 0xB0001.
    EXPECT_EQ(S::ActuatorCyclicClient::getUniqueFctId(1), 0xB0001u);
}

TEST(InterconnectCyclicClient, MethodTable) {
    namespace S = Tamrix::Api::InterconnectCyclic;
    CheckCyclicTable<S::InterconnectCyclicClient, S::Command, S::Feedback, S::MessageId,
                     S::CustomData>("InterconnectCyclicClient", 15);
}

TEST(GripperCyclicClient, MethodTable) {
    namespace S = Tamrix::Api::GripperCyclic;
    CheckCyclicTable<S::GripperCyclicClient, S::Command, S::Feedback, S::MessageId, S::CustomData>(
        "GripperCyclicClient", 17);
    // Service 17 is 0x11, so function 4 gives 0x110004.
    EXPECT_EQ(S::GripperCyclicClient::getUniqueFctId(4), 0x110004u);
}

TEST(TestClient, MethodTable) {
    using namespace Tamrix::Api::Test;
    using Client = TestClient;
    // 4080 is 0xFF0, which shows up in the upper half of every unique id of this service.
    ClientTable<Client> table("TestClient", 4080);
    METHOD(SetMockValidationStruct, 1, validateStruct, NONE);
    METHOD(TestParamAndReturn, 2, SendStruct, RcvStruct);
    METHOD(TestParamOnly, 3, SendStruct, NONE);
    METHOD(TestReturnOnly, 4, NONE, RcvStruct);
    METHOD(TestTimeout, 5, NONE, NONE);
    TOPIC(OnNotificationTestNotif, 6, NotifOption, TestNotification);
    UNSUBSCRIBE(TestNotifUnsubscribe, 7);
    METHOD(TestAsync, 8, timeToResponse, NONE);
    METHOD(TestConcurrence, 9, NONE, NONE);
    METHOD(TestTriggerNotif, 10, NONE, NONE);
    METHOD(TestNotImplemented, 11, NONE, NONE);
    METHOD(ServerError, 12, TestError, TestError);
    UNSUBSCRIBE(Unsubscribe, 30);
    TOPIC(OnNotificationSomethingChangeTopic, 31, NotificationOptions, SomethingChanged);
    METHOD(TriggerSomethingChangeTopic, 32, NONE, NONE);
    METHOD(Wait, 33, Delay, NONE);
    METHOD(Throw, 34, Tamrix::Api::Error, NONE);
    METHOD(Disconnect, 35, NONE, NONE);
    METHOD(Forget, 36, NONE, NONE);
    METHOD(NotImplemented, 37, NONE, NONE);
    METHOD(Deprecated, 39, NONE, NONE);
    METHOD(DeprecatedWithMessage, 40, NONE, NONE);
    // The rows cover ids 1 to 12, 30 to 37, 39 and 40: 12 + 8 + 2 = 22.
    EXPECT_EQ(table.expectedUids.size(), 22u);
    EXPECT_EQ(table.sentUids(), table.expectedUids);  // never 13..29 or 38
    // 0x0FF00028 is 4080 << 16 with 40 (0x28) in the low bits.
    EXPECT_EQ(Client::getUniqueFctId(40), 0x0FF00028u);
    EXPECT_EQ(table.router.registeredServices(), std::vector<uint32_t>{4080});
}

// A response frame with the error code and sub-code in header word 0.
Frame ErrorFrame(uint32_t code, uint32_t subCode, std::string payload) {
    Frame frame;
    // The sub-code fills the low 12 bits and the code starts at bit 12, so code 3 with sub-code 7
    // gives 0x20003007. A sub-code above 4095 would spill into the code's bits.
    frame.mutable_header()->set_frame_info((2u << 28) | (code << 12) | subCode);
    frame.set_payload(std::move(payload));
    return frame;
}

// RefreshCommand_callback decodes only the error of its response, by the header's codes.
TEST(BaseCyclicClient, RefreshCommandCallbackReportsTheResponseError) {
    // A serialized Error record whose codes differ from the header's, to show which source the
    // callback reports.
    std::string const detailed =
        ZError::fillError(Tamrix::Api::ERROR_DEVICE, Tamrix::Api::METHOD_FAILED, "overheated")
            .SerializeAsString();
    // what labels the case, response is the frame the fake answers with, and the last three fields
    // are the Error the callback must report.
    struct Case {
        char const* what;
        Frame response;
        uint32_t code, subCode;
        std::string description;
    } const cases[] = {
        {"success, payload never parsed", ErrorFrame(0, 0, "\x0a\x05"), 0, 0, ""},
        {"no header", Frame(), 0, 0, ""},
        {"error record passed on", ErrorFrame(1, 5, detailed), 3, 1, "overheated"},
        {"empty error payload", ErrorFrame(3, 7, ""), 3, 7,
         "non-detailed error received from server"},
        {"error payload no Error", ErrorFrame(9, 4095, "\x0a\x05"), 9, 4095,
         "non-parsable error received from server"},
    };
    // A success header yields an empty Error without reading the payload, and a frame with no
    // header counts as success. When the payload parses as an Error, its codes and text win over
    // the header's 1/5. Otherwise the header's codes come with a fixed description that tells an
    // empty payload from an unparsable one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fake and client per case, so no queued answer or recorded request carries over.
        FakeRouterClient router;
        Tamrix::Api::BaseCyclic::BaseCyclicClient client(&router);
        router.answer(c.response);
        int calls = 0;
        client.RefreshCommand_callback(
            Tamrix::Api::BaseCyclic::Command(),
            [&](Error const& error) {
                ++calls;
                EXPECT_EQ(error.error_code(), c.code);
                EXPECT_EQ(error.sub_error_code(), c.subCode);
                EXPECT_EQ(error.description(), c.description);
            },
            0);
        // calls is a plain int checked right after the call, so with this fake the callback has
        // run exactly once by the time RefreshCommand_callback returns.
        EXPECT_EQ(calls, 1);
    }
}

// The blocking RefreshCommand waits for its response like any method with one: it rethrows
// what the router client stored for an error response.
TEST(BaseCyclicClient, RefreshCommandRethrowsTheStoredError) {
    FakeRouterClient router;
    Tamrix::Api::BaseCyclic::BaseCyclicClient client(&router);
    ZError const stored(Tamrix::Api::ERROR_DEVICE, Tamrix::Api::METHOD_FAILED, "no power");
    // The fake gets both an exception and an error frame to answer with; both the blocking and the
    // async form below must surface a ZDetailedException.
    router.answerError(std::make_exception_ptr(ZDetailedException(stored)), ErrorFrame(3, 1, ""));
    RouterClientSendOptions options;
    EXPECT_THROW(client.RefreshCommand(Tamrix::Api::BaseCyclic::Command(), 0, options),
                 ZDetailedException);
    auto future = client.RefreshCommand_async(Tamrix::Api::BaseCyclic::Command(), 0, options);
    // The async form surfaces the error only at get(), not when RefreshCommand_async returns.
    EXPECT_THROW(future.get(), ZDetailedException);
}

// A response that is no Feedback: the blocking form throws 2/13, the callback form reports it.
TEST(BaseCyclicClient, AnUnparsableFeedbackIsADeserializationError) {
    FakeRouterClient router;
    Tamrix::Api::BaseCyclic::BaseCyclicClient client(&router);
    // This one stored answer serves both calls below; these bytes do not parse as a Feedback.
    router.answerPayload("\x0a\x05");
    RouterClientSendOptions options;
    try {
        client.Refresh(Tamrix::Api::BaseCyclic::Command(), 0, options);
        ADD_FAILURE() << "no exception";
    } catch (ZDetailedException const& e) {
        EXPECT_NE(std::string(e.what()).find("Deserialization error"), std::string::npos);
    }
    // reported starts default-constructed with code 0, so the 2/13 checks below also prove the
    // callback ran.
    Error reported;
    client.RefreshFeedback_callback(
        [&](Error const& error, Tamrix::Api::BaseCyclic::Feedback const&) { reported = error; }, 0);
    EXPECT_EQ(reported.error_code(), 2u);
    EXPECT_EQ(reported.sub_error_code(), 13u);
    EXPECT_EQ(reported.description(),
              "Deserialization error: the payload could not be deserialized.");
}

TEST(GripperCyclicClient, NotificationsFindNoCallback) {
    FakeRouterClient router;
    Tamrix::Api::GripperCyclic::GripperCyclicClient client(&router);
    // A cyclic client without topics still dispatches its service's notifications; message id 2
    // finds no callback and gets sub-code 11.
    EXPECT_EQ(router.notify(17, NotificationFrame(17, 2, "")).sub_error_code(), 11u);
}

class TestClientTopics : public ::testing::Test {
protected:
    void SetUp() override { options.timeoutMs = 5000; }

    void answerHandle(uint32_t identifier) {
        NotificationHandle handle;
        handle.set_identifier(identifier);
        router.answerPayload(handle.SerializeAsString());
    }

    // Both notification kinds go to service 4080 and differ only in payload type; the frame's
    // message id is the key.
    Error notifyTestNotification(uint32_t key) {
        return router.notify(
            4080, NotificationFrame(4080, key,
                                    Tamrix::Api::Test::TestNotification().SerializeAsString()));
    }
    Error notifySomethingChanged(uint32_t key) {
        return router.notify(
            4080, NotificationFrame(4080, key,
                                    Tamrix::Api::Test::SomethingChanged().SerializeAsString()));
    }

    // Same polling as in the config tests: up to 1000 rounds of 5 ms, stopping once expected is
    // reached.
    static void waitFor(std::atomic<int> const& count, int expected) {
        for (int i = 0; i < 1000 && count.load() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(count.load(), expected);
    }

    FakeRouterClient router;
    // client follows router so the router it points to is built first and destroyed last.
    Tamrix::Api::Test::TestClient client{&router};
    RouterClientSendOptions options;
};

// Either unsubscription takes the handle of either topic and drops that key's callbacks.
TEST_F(TestClientTopics, BothUnsubscriptionsTakeEitherTopicsHandle) {
    std::atomic<int> notifs{0}, changes{0};
    // Handles 21 and 22 put the two topics under distinct keys.
    answerHandle(21);
    auto const notifHandle =
        client.OnNotificationTestNotif([&](Tamrix::Api::Test::TestNotification) { ++notifs; },
                                       Tamrix::Api::Test::NotifOption(), 0, options);
    answerHandle(22);
    auto const changeHandle = client.OnNotificationSomethingChangeTopic(
        [&](Tamrix::Api::Test::SomethingChanged) { ++changes; }, NotificationOptions(), 0, options);
    EXPECT_EQ(notifyTestNotification(21).error_code(), 0u);
    EXPECT_EQ(notifySomethingChanged(22).error_code(), 0u);
    waitFor(notifs, 1);
    waitFor(changes, 1);

    // One empty answer serves both unsubscriptions below, and each is confirmed by it.
    router.answerPayload("");
    client.Unsubscribe(notifHandle, 0, options);
    // 0x0FF0001E is 4080 << 16 with 30 in the low bits, so Unsubscribe was sent with function id
    // 30 even though the handle came from OnNotificationTestNotif.
    EXPECT_EQ(router.lastRequest().functionUid, 0x0FF0001Eu);
    client.TestNotifUnsubscribe(changeHandle, 0, options);
    // 0x0FF00007 carries function id 7, sent for the handle of the SomethingChanged topic.
    EXPECT_EQ(router.lastRequest().functionUid, 0x0FF00007u);
    // Both keys now get sub-code 11: each unsubscription dropped the key of the handle it was
    // given.
    EXPECT_EQ(notifyTestNotification(21).sub_error_code(), 11u);
    EXPECT_EQ(notifySomethingChanged(22).sub_error_code(), 11u);
}

}  // namespace

// The router bridge on a router over the in-memory transport, with scripted router clients
// standing in for the sub-devices.
#include "api/server/source/RouterBridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/client/IRouterClient.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"
#include "api/tests/RouterTestSupport.h"

using namespace Tamrix::Api;
using routertest::Request;

namespace {

// A sub-device's router client: records the bridged frames, answers sendBridgedFrame with a
// settable Error and returns frames through the callback the bridge registered.
class ScriptedRouterClient : public IRouterClient {
public:
    // The bridge registers its return path here when a sub-device is accepted; Answer and Notify
    // call it, so they need a successful registration first, since calling the empty std::function
    // throws std::bad_function_call.
    void registerBridgedFrameCallback(std::function<void(Frame&)> callback) override {
        returned = std::move(callback);
    }
    void registerNotificationCallback(uint32_t, std::function<Error(Frame&)>) override {}
    // These stubs return an empty future and a default Error; no test here reads them.
    std::future<Frame> send(std::string const&, uint32_t, uint32_t, uint32_t,
                            RouterClientSendOptions const&) override {
        return {};
    }
    Error sendWithCallback(std::string const&, uint32_t, uint32_t, uint32_t,
                           std::function<void(Frame const&)>) override {
        return {};
    }
    // Every bridged frame is recorded before the scripted answer is returned; the tests treat a
    // default Error as a successful hand-over, after which the bridge sends nothing until the
    // sub-device replies.
    Error sendBridgedFrame(Frame const& frame) override {
        bridged.push_back(frame);
        return answer;
    }

    // The sub-device answers: the request comes back as a response with the same header words.
    void Answer(Frame request, std::string const& payload) {
        // Message and service words are kept, so the session and message ids the bridge wrote come
        // back as it sent them; frame info becomes a response with error 0 under the request's
        // device id, and the length word is recomputed from the new payload.
        auto* header = request.mutable_header();
        header->set_frame_info(HeaderWords::ComposeFrameInfo(
            FRAME_TYPE_RESPONSE, HeaderWords::DeviceId(header->frame_info()), 0, 0));
        header->set_payload_info(HeaderWords::ComposePayloadInfo(payload.size()));
        request.set_payload(payload);
        returned(request);
    }

    // The sub-device notifies, as every router does, under device id 0 and its 16-bit key.
    void Notify(uint32_t sessionId, uint32_t key, std::string const& payload) {
        // The caller passes a session id taken from a bridged request, so the notification names a
        // session the router knows; the device id stays 0 and the bridge must mark it with the
        // sub-device's id.
        Frame note;
        auto* header = note.mutable_header();
        header->set_frame_info(HeaderWords::ComposeFrameInfo(FRAME_TYPE_NOTIFICATION, 0, 0, 0));
        header->set_message_info(HeaderWords::ComposeMessageInfo(sessionId, key));
        header->set_service_info(HeaderWords::ComposeServiceInfo(2, 176));
        header->set_payload_info(HeaderWords::ComposePayloadInfo(payload.size()));
        note.set_payload(payload);
        returned(note);
    }

    std::vector<Frame> bridged;
    // Error returned by sendBridgedFrame; set it to a failure to make the bridge answer the client
    // with that error.
    Error answer;
    std::function<void(Frame&)> returned;
};

// Only type and name are set; InvalidMainDeviceIsRefusedAndRegistersNothing shows that a non-zero
// id, a non-zero order or a router client make main-device info invalid.
BridgingInfo Main(int32_t type = 7) {
    BridgingInfo info;
    info.deviceType = type;
    info.deviceName = "main";
    return info;
}

// Sub-device records need a non-zero id, a non-zero order and a router client;
// RegistrationRefusalsLeaveTheTableUnchanged checks each.
BridgingInfo Sub(uint8_t id, uint8_t order, IRouterClient* client, int32_t type = 2) {
    BridgingInfo info;
    info.deviceId = id;
    info.deviceOrder = order;
    info.deviceType = type;
    info.deviceName = "sub " + std::to_string(id);
    info.routerClient = client;
    return info;
}

// Passes only for a ZDetailedException carrying a protocol-server INVALID_DEVICE error with
// exactly this description and no header info; other exception types escape and fail the test, and
// no exception fails it through FAIL().
void ExpectRefusal(std::function<void()> const& call, std::string const& text) {
    try {
        call();
        FAIL() << "no exception, expected: " << text;
    } catch (ZDetailedException const& e) {
        Error const error = e.getErrorRecord().getError();
        EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_SERVER);
        EXPECT_EQ(error.sub_error_code(), INVALID_DEVICE);
        EXPECT_EQ(error.description(), text);
        EXPECT_FALSE(e.getErrorRecord().isThereHeaderInfo());
    }
}

// Tests use the fixture's router, transport and errors: frames go in through transport.Deliver,
// replies show up in transport.sent, and reported errors collect in errors.
class RouterBridgeTest : public routertest::RouterFixture {
protected:
    // Builds a request addressed to deviceId; the message id lets a test find its answer among the
    // sent frames.
    Request ForDevice(uint32_t deviceId, uint32_t messageId = 9) {
        Request r;
        r.deviceId = deviceId;
        r.messageId = messageId;
        r.serviceId = 2;
        r.functionId = 146;
        r.payload = "request bytes";
        return r;
    }

    // These members outlive each test's bridge, which CallbacksOutliveTheBridgeWithoutReachingIt
    // relies on when it keeps calling five's stored callback after the bridge is destroyed.
    ScriptedRouterClient five, six;
};

TEST_F(RouterBridgeTest, MainDeviceAloneIsTheWholeDeviceList) {
    RouterBridge bridge(&router, Main(7));
    auto const all = bridge.GetAllDevicesInfo();
    ASSERT_EQ(all.size(), 1u);
    // The main device appears under key 0 with id and order 0.
    EXPECT_EQ(all.at(0).deviceId, 0);
    EXPECT_EQ(all.at(0).deviceOrder, 0);
    EXPECT_EQ(all.at(0).deviceType, 7);
    EXPECT_EQ(all.at(0).deviceName, "main");
    EXPECT_TRUE(bridge.GetAvailableBridgingTable()->empty());
}

TEST_F(RouterBridgeTest, InvalidMainDeviceIsRefusedAndRegistersNothing) {
    ScriptedRouterClient client;
    BridgingInfo withOrder = Main();
    withOrder.deviceOrder = 1;
    BridgingInfo withId = Main();
    withId.deviceId = 3;
    BridgingInfo withClient = Main();
    withClient.routerClient = &client;
    // Each invalid record throws from the constructor, so the bridge never exists.
    for (BridgingInfo const& info : {withOrder, withId, withClient}) {
        ExpectRefusal([&] { RouterBridge bridge(&router, info); },
                      "Invalid server main device info");
    }
    // The router has no bridging callback: a request for device 3 is dispatched as usual (here
    // to an unregistered service) and a bridge can still be registered.
    transport.Deliver(1, ForDevice(3).frame());
    ASSERT_EQ(transport.sent.size(), 1u);
    // The low 12 bits of frame info are the sub error code, so this is the router's own
    // unsupported-service answer, not a bridge refusal.
    EXPECT_EQ(transport.sent[0].words().frameInfo & 0xFFFu, UNSUPPORTED_SERVICE);
    // Construction succeeds afterwards, so the refused constructors left no bridge registered on
    // the router.
    EXPECT_NO_THROW(RouterBridge(&router, Main()));
}

// A second bridge throws std::runtime_error, not ZDetailedException, so ExpectRefusal cannot be
// used here.
TEST_F(RouterBridgeTest, SecondBridgeOnOneRouterThrows) {
    RouterBridge first(&router, Main());
    try {
        RouterBridge second(&router, Main());
        FAIL() << "a second bridge was accepted";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "sub-device bridging registration error: there is already a registered "
                     "bridge in the serverS router !!");
    }
}

TEST_F(RouterBridgeTest, RegistrationRefusalsLeaveTheTableUnchanged) {
    RouterBridge bridge(&router, Main());
    // The accepted record; every refusal below must leave it as the only entry.
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five));

    char const* const invalid = "Trying to register an invalid sub-device info.";
    // Refused in turn: order 0, no router client, id 0 (the main device's), then a duplicate id 5
    // even with a new client.
    ExpectRefusal([&] { bridge.RegisterClientBridgingInfo(Sub(6, 0, &six)); }, invalid);
    ExpectRefusal([&] { bridge.RegisterClientBridgingInfo(Sub(6, 1, nullptr)); }, invalid);
    ExpectRefusal([&] { bridge.RegisterClientBridgingInfo(Sub(0, 1, &six)); }, invalid);
    ExpectRefusal([&] { bridge.RegisterClientBridgingInfo(Sub(5, 2, &six)); },
                  "The device id 5 is already registered.");
    ExpectRefusal([&] { bridge.UnregisterClientBridgingInfo(6); }, "The device id 6 is not found.");

    ASSERT_EQ(bridge.GetAvailableBridgingTable()->size(), 1u);
    EXPECT_EQ(bridge.GetAvailableBridgingTable()->at(5).routerClient, &five);
    EXPECT_FALSE(six.returned) << "a refused record's router client was hooked";
}

TEST_F(RouterBridgeTest, DeviceTablesFollowRegistration) {
    RouterBridge bridge(&router, Main(7));
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five, 2));
    bridge.RegisterClientBridgingInfo(Sub(6, 2, &six, 3));
    EXPECT_EQ(bridge.GetAvailableBridgingTable()->size(), 2u);
    // GetAllDevicesInfo is keyed by device id and adds the main device at 0 to the registered
    // sub-devices.
    auto all = bridge.GetAllDevicesInfo();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at(0).deviceType, 7);
    EXPECT_EQ(all.at(5).deviceType, 2);
    EXPECT_EQ(all.at(6).deviceOrder, 2);

    bridge.UnregisterClientBridgingInfo(5);
    EXPECT_EQ(bridge.GetAllDevicesInfo().count(5), 0u);
    // Removing every sub-device keeps the main device entry.
    bridge.UnregisterAllClientBridgingInfo();
    EXPECT_TRUE(bridge.GetAvailableBridgingTable()->empty());
    EXPECT_EQ(bridge.GetAllDevicesInfo().size(), 1u);
}

TEST_F(RouterBridgeTest, RequestAndAnswerCrossTheBridgeWhole) {
    RouterBridge bridge(&router, Main());
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five));
    bridge.RegisterClientBridgingInfo(Sub(6, 2, &six));

    Frame const request = ForDevice(5, 33).frame();
    // Connection 4's request names device 5, so only five's client sees it and the router answers
    // nothing itself.
    transport.Deliver(4, request);
    ASSERT_EQ(five.bridged.size(), 1u);
    EXPECT_TRUE(six.bridged.empty());
    Frame const& forwarded = five.bridged[0];
    EXPECT_EQ(forwarded.header().frame_info(), request.header().frame_info());
    EXPECT_EQ(forwarded.header().service_info(), request.header().service_info());
    EXPECT_EQ(forwarded.header().payload_info(), request.header().payload_info());
    // Only the message id of word 1 is compared; the session half is read back from the bridged
    // frame in later tests rather than predicted.
    EXPECT_EQ(HeaderWords::MessageId(forwarded.header().message_info()), 33u);
    EXPECT_EQ(forwarded.payload(), "request bytes");
    EXPECT_TRUE(transport.sent.empty());

    // The reply reaches connection 4 with device id 5 and message id 33 restored, though five only
    // called the callback.
    five.Answer(forwarded, "answer bytes");
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].connectionId, 4u);
    Frame const answer = transport.sent[0].frame();
    EXPECT_EQ(HeaderWords::FrameType(answer.header().frame_info()), FRAME_TYPE_RESPONSE);
    EXPECT_EQ(HeaderWords::DeviceId(answer.header().frame_info()), 5u);
    EXPECT_EQ(HeaderWords::MessageId(answer.header().message_info()), 33u);
    EXPECT_EQ(answer.payload(), "answer bytes");
    EXPECT_TRUE(errors.empty());
}

// Each device counts its subscriptions apart, so two devices' notifications may carry one key:
// a frame a sub-device returns reaches the client marked with that sub-device's id, which tells
// it from the main device's (id 0) and from another sub-device's.
TEST_F(RouterBridgeTest, ASubDevicesNotificationReachesTheClientUnderItsDeviceId) {
    RouterBridge bridge(&router, Main());
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five));
    bridge.RegisterClientBridgingInfo(Sub(6, 2, &six));
    transport.Deliver(4, ForDevice(5).frame());
    ASSERT_EQ(five.bridged.size(), 1u);
    uint32_t const session = HeaderWords::SessionId(five.bridged[0].header().message_info());

    // Both sub-devices use the same session and key 1; only the device id in each sent frame tells
    // them apart.
    five.Notify(session, 1, "from five");
    six.Notify(session, 1, "from six");
    ASSERT_EQ(transport.sent.size(), 2u);
    struct Want {
        uint32_t deviceId;
        char const* payload;
    };
    Want const wants[] = {{5, "from five"}, {6, "from six"}};
    for (size_t i = 0; i < 2; ++i) {
        Frame const note = transport.sent[i].frame();
        EXPECT_EQ(transport.sent[i].connectionId, 4u);
        EXPECT_EQ(HeaderWords::FrameType(note.header().frame_info()), FRAME_TYPE_NOTIFICATION);
        EXPECT_EQ(HeaderWords::DeviceId(note.header().frame_info()), wants[i].deviceId);
        EXPECT_EQ(HeaderWords::ErrorCode(note.header().frame_info()), 0u);
        EXPECT_EQ(HeaderWords::MessageId(note.header().message_info()), 1u);
        EXPECT_EQ(HeaderWords::ServiceId(note.header().service_info()), 2u);
        EXPECT_EQ(HeaderWords::FunctionId(note.header().service_info()), 176u);
        EXPECT_EQ(note.payload(), wants[i].payload);
    }
    EXPECT_TRUE(errors.empty());
}

// Device 9 has no record, so the bridge answers directly: a response with error code 1 and sub
// error 52 in frame info, the request's message id and service word, and the Error in the payload.
TEST_F(RouterBridgeTest, UnregisteredDeviceIsAnsweredOneFiftyTwo) {
    RouterBridge bridge(&router, Main());
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five));

    Frame const request = ForDevice(9, 41).frame();
    transport.Deliver(4, request);
    EXPECT_TRUE(five.bridged.empty());
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].connectionId, 4u);
    auto const words = transport.sent[0].words();
    EXPECT_EQ(HeaderWords::FrameType(words.frameInfo), FRAME_TYPE_RESPONSE);
    EXPECT_EQ(HeaderWords::DeviceId(words.frameInfo), 9u);
    EXPECT_EQ(HeaderWords::ErrorCode(words.frameInfo), 1u);
    EXPECT_EQ(HeaderWords::SubErrorCode(words.frameInfo), 52u);
    EXPECT_EQ(HeaderWords::MessageId(words.messageInfo), 41u);
    EXPECT_EQ(words.serviceInfo, request.header().service_info());
    Error const error = routertest::ParseError(transport.sent[0].frame().payload());
    EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_SERVER);
    EXPECT_EQ(error.sub_error_code(), INVALID_DEVICE);
    EXPECT_EQ(error.description(),
              "The device id 9 is invalid and doesn't correspond to a registered device.");
    // The length word must match the Error payload's serialized size, not the request's payload.
    EXPECT_EQ(HeaderWords::PayloadLength(words.payloadInfo),
              transport.sent[0].frame().payload().size());
}

TEST_F(RouterBridgeTest, FrameThatCannotBeBridgedIsAnsweredWithTheClientsError) {
    RouterBridge bridge(&router, Main());
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five));
    // A failing hand-over: the bridge returns this Error to the client, and the response carries
    // error code 2 and sub error 50 in its frame info word.
    five.answer = ZError::fillError(ERROR_PROTOCOL_CLIENT, DEVICE_DISCONNECTED,
                                    "connection to the device lost");

    transport.Deliver(4, ForDevice(5, 12).frame());
    // The frame still reached five's client, since the failure is what sendBridgedFrame returned.
    ASSERT_EQ(five.bridged.size(), 1u);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].connectionId, 4u);
    auto const words = transport.sent[0].words();
    EXPECT_EQ(HeaderWords::ErrorCode(words.frameInfo), 2u);
    EXPECT_EQ(HeaderWords::SubErrorCode(words.frameInfo), 50u);
    EXPECT_EQ(HeaderWords::MessageId(words.messageInfo), 12u);
    Error const error = routertest::ParseError(transport.sent[0].frame().payload());
    EXPECT_EQ(error.description(), "connection to the device lost");
}

TEST_F(RouterBridgeTest, ForgedSessionIdCannotSteerTheAnswerToAnotherConnection) {
    RouterBridge bridge(&router, Main());
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five));

    // Connection 4 gets a session first; connection 8 then writes connection 4's session id
    // into its own request.
    transport.Deliver(4, ForDevice(5, 1).frame());
    ASSERT_EQ(five.bridged.size(), 1u);
    uint32_t const victimSession = HeaderWords::SessionId(five.bridged[0].header().message_info());
    Request forged = ForDevice(5, 2);
    forged.sessionId = victimSession;
    // Connection 8's request carries connection 4's session id, yet the answers below still go to
    // the connection each request came from.
    transport.Deliver(8, forged.frame());
    ASSERT_EQ(five.bridged.size(), 2u);

    // Answering in reverse order shows replies are routed per forwarded frame, not first-in
    // first-out.
    five.Answer(five.bridged[1], "for connection 8");
    five.Answer(five.bridged[0], "for connection 4");
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(transport.sent[0].connectionId, 8u);
    EXPECT_EQ(transport.sent[0].frame().payload(), "for connection 8");
    EXPECT_EQ(transport.sent[1].connectionId, 4u);
    EXPECT_EQ(transport.sent[1].frame().payload(), "for connection 4");
}

TEST_F(RouterBridgeTest, AnswerForAGoneSessionIsReported) {
    RouterBridge bridge(&router, Main());
    bridge.RegisterClientBridgingInfo(Sub(5, 1, &five));
    transport.Deliver(4, ForDevice(5).frame());
    ASSERT_EQ(five.bridged.size(), 1u);
    // Removing connection 4's session before the reply makes the answer undeliverable.
    router.RemoveSessionInfo(InMemoryTransportServer::Connection(4));

    five.Answer(five.bridged[0], "late");
    EXPECT_TRUE(transport.sent.empty());
    // Nothing is sent; instead one error with INVALID_SESSION is reported to the fixture's errors.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getError().sub_error_code(), INVALID_SESSION);
}

TEST_F(RouterBridgeTest, CallbacksOutliveTheBridgeWithoutReachingIt) {
    auto bridge = std::make_unique<RouterBridge>(&router, Main());
    bridge->RegisterClientBridgingInfo(Sub(5, 1, &five));
    transport.Deliver(4, ForDevice(5, 3).frame());
    ASSERT_EQ(five.bridged.size(), 1u);
    // Destroying the bridge leaves its callbacks in five and in the router; they must not touch
    // the destroyed bridge.
    bridge.reset();

    // The router client still holds its function: the late answer is dropped.
    five.Answer(five.bridged[0], "late");
    EXPECT_TRUE(transport.sent.empty());
    EXPECT_TRUE(errors.empty());

    // The router still holds its function: no device is registered any more.
    transport.Deliver(4, ForDevice(5, 4).frame());
    EXPECT_EQ(five.bridged.size(), 1u);
    ASSERT_EQ(transport.sent.size(), 1u);
    // The router now answers device 5 with sub error 52, the same as for an unregistered device.
    EXPECT_EQ(HeaderWords::SubErrorCode(transport.sent[0].words().frameInfo), 52u);
    EXPECT_EQ(HeaderWords::MessageId(transport.sent[0].words().messageInfo), 4u);
}

}  // namespace

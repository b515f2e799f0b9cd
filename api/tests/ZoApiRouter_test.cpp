/*
 * Tests the server router. An incoming frame goes from the in-memory transport through the header
 * checks, then to the service registered for its service id, or to the bridging callback for a
 * sub-device id such as 3. Answers go back to the transport through Send, Notify or
 * sendBridgedMsgFrame. The router keeps one record per connection, and its session id, opened
 * flag, time-outs and activity stamps drive bridging admission and the inactivity checks. The
 * fixtures set the clock by hand, so every stamp and deadline is exact, and their SetUp registers
 * the services before any frame is delivered.
 */
#include "api/server/source/ZoApiRouter.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/common/ZBasicException.h"
#include "api/tests/RouterTestSupport.h"

using namespace Tamrix::Api;
using namespace routertest;
using std::chrono::milliseconds;

namespace {

// One recorded service call: the connection and session as the handler saw them, with the header
// fields and the payload.
struct Call {
    uint32_t connectionId, sessionId;
    int deviceId, functionId, messageId;
    std::string payload;
};

class Router : public RouterFixture {
protected:
    // A service that records its calls and answers with the request's payload.
    void RegisterRecorder(unsigned int serviceId) {
        // The recorder echoes the payload back as a response carrying the registered service id.
        // Tests can then check both what reached the service and the words the router composed for
        // the answer.
        router.RegisterService(
            serviceId, [this, serviceId](ZoApiRouter::tSessionInfo const& s, int device,
                                         int function, int message, std::string* payload) {
                calls.push_back(
                    {s.connection.connectionId, s.sessionId, device, function, message, *payload});
                router.Send(s, FRAME_TYPE_RESPONSE, ReturnStatus{}, payload, device, 1,
                            static_cast<int>(serviceId), function, message);
                return 0;
            });
    }

    std::vector<Call> calls;
};

// Three 0xff bytes do not parse as a Frame, so there is no header to answer. The error goes only
// to the error callback, no connection record is made, and nothing is sent.
TEST_F(Router, UnparsableFrameIsReportedWithoutSession) {
    transport.Deliver(1, std::string("\xff\xff\xff", 3));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].isThereHeaderInfo());
    EXPECT_EQ(errors[0].getError().error_code(), ERROR_PROTOCOL_SERVER);
    EXPECT_EQ(errors[0].getError().sub_error_code(), FRAME_DECODING_ERR);
    EXPECT_EQ(errors[0].getError().description(),
              "Protobuf deserialization error: the message frame could not be deserialized.");
    EXPECT_TRUE(router.GetConnectionsMap().empty());
    EXPECT_TRUE(transport.sent.empty());
}

TEST_F(Router, BadRequestsAreAnsweredWithErrorFrames) {
    RegisterRecorder(2);
    struct Case {
        char const* name;
        Request request;
        bool withoutHeader;
        SubErrorCodes sub;
        std::string text;
    };
    // Each case breaks one check: header version 2, a frame with no header at all (read as version
    // 0), a notification frame, and an unregistered service.
    Request v2;
    v2.headerVersion = 2;
    Request notification;
    notification.frameType = FRAME_TYPE_NOTIFICATION;
    notification.deviceId = 4;
    Request unknownService;
    unknownService.serviceId = 99;
    unknownService.payload = "abc";
    Case const cases[] = {
        {"version 2", v2, false, INCOMPATIBLE_HEADER_VERSION,
         "The frame's header version is incompatible : header unsupported2\n"},
        {"no header", Request{}, true, INCOMPATIBLE_HEADER_VERSION,
         "The frame's header version is incompatible : header unsupported0\n"},
        {"type 5", notification, false, UNSUPPORTED_FRAME_TYPE,
         "The frame type is incorrect : only Request with Payload is supported\n"},
        {"service 99", unknownService, false, UNSUPPORTED_SERVICE,
         "Service not registered for service id: 99\n"},
    };
    uint32_t connection = 10;
    // Each case uses a new connection id, 11 to 14, so every refusal is checked against a record
    // opened by that frame alone.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        transport.sent.clear();
        Frame request = c.request.frame();
        if (c.withoutHeader) request.clear_header();
        testing::internal::CaptureStdout();
        transport.Deliver(++connection, request);
        std::string const printed = testing::internal::GetCapturedStdout();
        // Only the unknown-service refusal also prints its text to stdout; the other refusals
        // print nothing.
        EXPECT_EQ(printed, c.sub == UNSUPPORTED_SERVICE ? c.text : "");

        ASSERT_EQ(transport.sent.size(), 1u);
        EXPECT_EQ(transport.sent[0].connectionId, connection);
        HeaderInfo const answer = transport.sent[0].words();
        HeaderInfo const asked(request.header());
        // The error answer is a version-1 response that copies the request's device id, message
        // word and service word. Its frame word carries error code 1 and the case's sub code, and
        // its payload is the encoded Error.
        EXPECT_EQ(HW::HeaderVersion(answer.frameInfo), 1u);
        EXPECT_EQ(HW::FrameType(answer.frameInfo), FRAME_TYPE_RESPONSE);
        EXPECT_EQ(HW::DeviceId(answer.frameInfo), HW::DeviceId(asked.frameInfo));
        EXPECT_EQ(HW::ErrorCode(answer.frameInfo), 1u);
        EXPECT_EQ(HW::SubErrorCode(answer.frameInfo), static_cast<uint32_t>(c.sub));
        EXPECT_EQ(answer.messageInfo, asked.messageInfo);
        EXPECT_EQ(answer.serviceInfo, asked.serviceInfo);
        Frame const frame = transport.sent[0].frame();
        EXPECT_EQ(HW::PayloadLength(answer.payloadInfo), frame.payload().size());
        Error const error = ParseError(frame.payload());
        EXPECT_EQ(error.error_code(), ERROR_PROTOCOL_SERVER);
        EXPECT_EQ(error.sub_error_code(), c.sub);
        EXPECT_EQ(error.description(), c.text);
        // The refused frame still opens a record, but is not activity.
        ASSERT_EQ(router.GetConnectionsMap().count(connection), 1u);
        EXPECT_EQ(router.GetConnectionsMap().at(connection).lastActivityTime, now);
    }
    // No refused frame reaches a service or the error callback; each one is answered to the peer
    // instead.
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(errors.empty());
}

TEST_F(Router, RequestReachesItsServiceWithTheHeaderFields) {
    RegisterRecorder(2);
    RegisterRecorder(4080);
    Request request;
    request.serviceId = 4080;
    request.functionId = 0x1234;
    request.messageId = 65535;
    request.sessionId = 77;
    request.payload = "payload";
    Advance(milliseconds(5));
    // Service 4080 fills the 12-bit service field, as the answer word below shows, and function
    // 0x1234 and message 65535 fill their 16-bit fields. Any truncation of the header words would
    // therefore show in the recorded call.
    transport.Deliver(3, request.frame());

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].connectionId, 3u);
    EXPECT_EQ(calls[0].sessionId, 77u);
    EXPECT_EQ(calls[0].functionId, 0x1234);
    EXPECT_EQ(calls[0].messageId, 65535);
    EXPECT_EQ(calls[0].payload, "payload");
    auto const& session = router.GetConnectionsMap().at(3);
    EXPECT_EQ(session.lastActivityTime, now);
    // With allSessionsValid true, the router keeps the client's session id 77. The session is
    // alive but not opened until something opens it through UpdateUserSessionInfo.
    EXPECT_FALSE(session.sessionOpened);
    EXPECT_TRUE(session.sessionAlive);

    ASSERT_EQ(transport.sent.size(), 1u);
    HeaderInfo const answer = transport.sent[0].words();
    // Read the words this way. 0x13000000 is version 1, type 3 (response), device 0 and no error.
    // 0x004DFFFF is session 77 (0x4D) over message 65535. 0x1FF01234 is 1 in the top nibble,
    // service 4080 (0xFF0) and function 0x1234. The payload word is the 7 echoed bytes.
    EXPECT_EQ(answer.frameInfo, 0x13000000u);
    EXPECT_EQ(answer.messageInfo, 0x004DFFFFu);
    EXPECT_EQ(answer.serviceInfo, 0x1FF01234u);
    EXPECT_EQ(answer.payloadInfo, 7u);
}

// A handler may make the transport deliver another frame before it answers (a nested receive):
// its own request, session copy and payload stay as they were, and a frame after both is
// served from a clean start.
TEST_F(Router, FrameReceivedInsideAHandlerLeavesTheOuterRequestIntact) {
    RegisterRecorder(3);
    std::vector<std::string> seenAfterNested;
    router.RegisterService(2, [&](ZoApiRouter::tSessionInfo const& s, int device, int function,
                                  int message, std::string* payload) {
        if (*payload == "outer") {
            Request inner;
            inner.serviceId = 3;
            inner.messageId = 21;
            inner.sessionId = 8;
            inner.payload = std::string(1000, 'i');  // larger than the outer frame
            // The nested frame arrives synchronously, inside the outer call, on another connection
            // and with a larger payload. Any request state the router shared between receives
            // would be overwritten before the outer handler reads it.
            transport.Deliver(4, inner.frame());
        }
        seenAfterNested.push_back(std::to_string(s.connection.connectionId) + "/" +
                                  std::to_string(s.sessionId) + "/" + *payload);
        // The handler may edit the payload through the pointer and send the edited text as its
        // answer.
        payload->append("+answer");
        router.Send(s, FRAME_TYPE_RESPONSE, ReturnStatus{}, payload, device, 1, 2, function,
                    message);
        return 0;
    });
    Request outer;
    outer.messageId = 11;
    outer.sessionId = 7;
    outer.payload = "outer";
    transport.Deliver(3, outer.frame());
    Request later = outer;
    later.messageId = 12;
    later.payload = "later";
    transport.Deliver(3, later.frame());

    // After the nested receive, the outer handler still sees connection 3, session 7 and its own
    // payload, and the later frame sees none of the nested state.
    EXPECT_EQ(seenAfterNested, (std::vector<std::string>{"3/7/outer", "3/7/later"}));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].connectionId, 4u);
    EXPECT_EQ(calls[0].payload, std::string(1000, 'i'));
    ASSERT_EQ(transport.sent.size(), 3u);  // the nested answer goes first
    EXPECT_EQ(transport.sent[0].words().messageInfo, HW::ComposeMessageInfo(8, 21));
    EXPECT_EQ(transport.sent[0].frame().payload(), std::string(1000, 'i'));
    EXPECT_EQ(transport.sent[1].words().messageInfo, HW::ComposeMessageInfo(7, 11));
    EXPECT_EQ(transport.sent[1].frame().payload(), "outer+answer");
    EXPECT_EQ(transport.sent[2].words().messageInfo, HW::ComposeMessageInfo(7, 12));
    EXPECT_EQ(transport.sent[2].frame().payload(), "later+answer");
}

TEST_F(Router, ServiceIdAbove4095NeverReceivesAFrame) {
    // 4098 & 0xFFF = 2, so 4098 cannot travel in the 12-bit service field. Registering it must not
    // make it answer frames for service 2.
    RegisterRecorder(4096 + 2);
    testing::internal::CaptureStdout();
    transport.Deliver(1, Request{}.frame());  // service 2
    // Drains the printed refusal text so it stays out of the test output.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(calls.empty());
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(HW::SubErrorCode(transport.sent[0].words().frameInfo), UNSUPPORTED_SERVICE);
}

// A std::exception's what() becomes the description, and anything else thrown, here the int 42,
// becomes "unknown exception". Both are answered with error code 4 and sub code 1, and neither
// exception escapes the receive.
TEST_F(Router, ThrowingServiceIsAnsweredAsInternalError) {
    router.RegisterService(
        2, [](ZoApiRouter::tSessionInfo const&, int, int, int, std::string*) -> int {
            throw std::logic_error("handler broke");
        });
    router.RegisterService(
        3, [](ZoApiRouter::tSessionInfo const&, int, int, int, std::string*) -> int { throw 42; });
    Request request;
    transport.Deliver(1, request.frame());
    request.serviceId = 3;
    transport.Deliver(1, request.frame());
    ASSERT_EQ(transport.sent.size(), 2u);
    std::string const texts[] = {"handler broke", "unknown exception"};
    for (int i = 0; i < 2; ++i) {
        HeaderInfo const answer = transport.sent[i].words();
        EXPECT_EQ(HW::ErrorCode(answer.frameInfo), 4u);
        EXPECT_EQ(HW::SubErrorCode(answer.frameInfo), 1u);
        EXPECT_EQ(ParseError(transport.sent[i].frame().payload()).description(), texts[i]);
    }
}

TEST_F(Router, RegistrationClashesThrowNamingTheId) {
    auto service = [](ZoApiRouter::tSessionInfo const&, int, int, int, std::string*) { return 0; };
    // The first registration returns true. A second one for the same id throws ZBasicException
    // naming that id.
    EXPECT_TRUE(router.RegisterService(2, service));
    try {
        router.RegisterService(2, service);
        FAIL();
    } catch (ZBasicException const& e) {
        EXPECT_STREQ(e.what(), "There is already a service registered for service id 2");
    }
    auto cleanup = [](ClientConnectionHandle const&) {};
    router.RegisterCleanupNotification(2, cleanup);
    try {
        // 65538 is 0x10002, so it differs from 2 only above the low 16 bits. The router still
        // treats it as taken, and the message names the id that was asked for.
        router.RegisterCleanupNotification(65538, cleanup);
        FAIL();
    } catch (ZBasicException const& e) {
        EXPECT_STREQ(e.what(),
                     "There is already a cleanup notification registered for service id 65538");
    }
    // The fixture's Init already registered an error callback, so a further one is refused. A null
    // callback gets the invalid-callback text instead, so that check comes before the
    // already-registered one.
    EXPECT_THROW(router.RegisterErrorCallback([](ZError) {}), ZBasicException);
    try {
        router.RegisterErrorCallback(nullptr);
        FAIL();
    } catch (ZBasicException const& e) {
        EXPECT_STREQ(e.what(), "Error callback registration error: callback is invalid.");
    }
    // A second bridge is refused with a plain std::runtime_error. The first catch fails the test
    // if it arrives as a ZBasicException, so the order of the handlers matters.
    router.registerBridgingCallback([](uint8_t, Frame&) {});
    try {
        router.registerBridgingCallback([](uint8_t, Frame&) {});
        FAIL();
    } catch (ZBasicException const&) {
        FAIL() << "a second bridge is a std::runtime_error, not a ZBasicException";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(),
                     "sub-device bridging registration error: there is already a registered "
                     "bridge in the serverS router !!");
    }
}

// Without the fixture: Init registers the error callback, so a second Init on the same router
// throws.
TEST(RouterInit, SecondErrorCallbackIsRefused) {
    InMemoryTransportServer transport;
    ZoApiRouter router(true);
    EXPECT_TRUE(router.Init(&transport, [](ZError) {}));
    try {
        router.Init(&transport, [](ZError) {});
        FAIL();
    } catch (ZBasicException const& e) {
        EXPECT_STREQ(e.what(),
                     "Error callback registration error: an error callback is already "
                     "registered in router.");
    }
}

TEST_F(Router, RemoveSessionInfoRunsCleanupsOnlyForKnownConnections) {
    RegisterRecorder(2);
    std::vector<uint32_t> cleaned;
    router.RegisterCleanupNotification(
        2, [&](ClientConnectionHandle const& c) { cleaned.push_back(c.connectionId); });
    router.RegisterCleanupNotification(
        3, [&](ClientConnectionHandle const& c) { cleaned.push_back(c.connectionId + 1000); });
    // A connection the router has never seen runs no cleanup.
    router.RemoveSessionInfo(InMemoryTransportServer::Connection(5));
    EXPECT_TRUE(cleaned.empty());

    transport.Deliver(5, Request{}.frame());
    router.RemoveSessionInfo(InMemoryTransportServer::Connection(5));
    // Once a frame has opened connection 5's record, removal runs each registered cleanup once
    // with that connection. Services 2 and 3 alike get theirs, although only service 2 was called.
    // The multiset ignores the order in which they run.
    EXPECT_EQ(std::multiset<uint32_t>(cleaned.begin(), cleaned.end()),
              (std::multiset<uint32_t>{5, 1005}));
    EXPECT_TRUE(router.GetConnectionsMap().empty());
}

TEST_F(Router, UpdateUserSessionInfoOpensTheCallersSessionOnly) {
    RegisterRecorder(2);
    Request request;
    request.sessionId = 5;  // both clients chose the same session id
    transport.Deliver(1, request.frame());
    transport.Deliver(2, request.frame());

    // The copy comes from connection 2's record. UpdateUserSessionInfo finds the record by its
    // connection, not by the session id both clients share.
    ZoApiRouter::tSessionInfo info = router.GetConnectionsMap().at(2);
    info.sessionOpened = true;
    info.sessionTimeoutMs = 3000;
    info.connectionTimeoutMs = 1000;
    info.userData = 0xBEEF;
    info.sessionAlive = false;  // not copied
    router.UpdateUserSessionInfo(info);

    auto const& first = router.GetConnectionsMap().at(1);
    auto const& second = router.GetConnectionsMap().at(2);
    EXPECT_FALSE(first.sessionOpened);
    EXPECT_EQ(first.userData, 0u);
    EXPECT_TRUE(second.sessionOpened);
    EXPECT_EQ(second.sessionTimeoutMs, 3000u);
    EXPECT_EQ(second.connectionTimeoutMs, 1000u);
    EXPECT_EQ(second.userData, 0xBEEFu);
    // sessionAlive is kept from the record, not taken from the update.
    EXPECT_TRUE(second.sessionAlive);

    info.connection = InMemoryTransportServer::Connection(9);  // no such connection
    // An update for an unknown connection adds no record.
    router.UpdateUserSessionInfo(info);
    EXPECT_EQ(router.GetConnectionsMap().size(), 2u);
}

class BridgedRouter : public RouterFixture {
protected:
    // With allSessionsValid false, the router gives each connection its own session id instead of
    // the client's, and a sub-device is reached only from an opened session.
    BridgedRouter() : RouterFixture(false) {}
    void SetUp() override {
        RouterFixture::SetUp();
        // The bridge stores a copy of each frame it is handed. Service 2 stands for local handling
        // and records the session id it sees.
        router.registerBridgingCallback([this](uint8_t device, Frame& frame) {
            bridged.push_back({device, frame});
        });
        router.RegisterService(
            2, [this](ZoApiRouter::tSessionInfo const& s, int, int, int, std::string*) {
                local.push_back(s.sessionId);
                return 0;
            });
    }
    // Marks the connection's session opened through the same update path a service would use.
    void Open(uint32_t connection) {
        ZoApiRouter::tSessionInfo info = router.GetConnectionsMap().at(connection);
        info.sessionOpened = true;
        router.UpdateUserSessionInfo(info);
    }

    std::vector<std::pair<uint8_t, Frame>> bridged;
    std::vector<uint32_t> local;
};

TEST_F(BridgedRouter, UnopenedSessionCannotReachASubDevice) {
    Request request;
    request.deviceId = 3;
    transport.Deliver(1, request.frame());
    EXPECT_TRUE(bridged.empty());
    ASSERT_EQ(transport.sent.size(), 1u);
    HeaderInfo const answer = transport.sent[0].words();
    // The refusal carries error code 1 and sub code 54 for device 3, the request's message word
    // and an empty description, and the bridge is never called.
    EXPECT_EQ(answer.frameInfo, HW::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 3, 1, 54));
    EXPECT_EQ(answer.messageInfo, HeaderInfo(request.frame().header()).messageInfo);
    EXPECT_EQ(ParseError(transport.sent[0].frame().payload()).description(), "");

    Open(1);
    Advance(milliseconds(20));
    transport.Deliver(1, request.frame());
    ASSERT_EQ(bridged.size(), 1u);
    EXPECT_EQ(bridged[0].first, 3);
    // Once the session is opened, the same request is bridged to device 3 and counts as activity,
    // restamping the record at the advanced time.
    EXPECT_EQ(router.GetConnectionsMap().at(1).lastActivityTime, now);
}

TEST_F(BridgedRouter, DeviceZeroIsServedLocallyKeepingTheConnectionsSessionId) {
    Request request;
    request.sessionId = 40;
    transport.Deliver(12, request.frame());
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0], 12u);
    // The client asked for session 40, but the record holds 12, the connection id, and the local
    // service sees 12 as well.
    EXPECT_EQ(router.GetConnectionsMap().at(12).sessionId, 12u);
}

TEST_F(BridgedRouter, SubDeviceAnswersReturnToTheRequestingConnection) {
    // Connection ids 1 and 65537 share their low 16 bits; their sessions must not.
    Request request;
    request.deviceId = 3;
    // Frames for device 0 only create the two records, which gives each connection its session id.
    transport.Deliver(1, Request{}.frame());
    transport.Deliver(65537, Request{}.frame());
    uint32_t const first = router.GetConnectionsMap().at(1).sessionId & 0xFFFF;
    uint32_t const second = router.GetConnectionsMap().at(65537).sessionId & 0xFFFF;
    EXPECT_NE(first, second);
    EXPECT_NE(second, 0u);
    Open(1);
    Open(65537);

    // The client of 65537 writes the session id of connection 1 into its request.
    request.sessionId = first;
    request.messageId = 33;
    // The request carries connection 1's session id but arrives on 65537. The bridged frame
    // therefore carries 65537's own id, and the answer routes back there.
    transport.Deliver(65537, request.frame());
    ASSERT_EQ(bridged.size(), 1u);
    Frame answer = bridged[0].second;
    EXPECT_EQ(HW::MessageId(answer.header().message_info()), 33u);
    // The sub-device's answer is turned into a response. sendBridgedMsgFrame finds the connection
    // from the session id in the message word.
    answer.mutable_header()->set_frame_info(HW::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 3, 0, 0));
    transport.sent.clear();
    router.sendBridgedMsgFrame(answer);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].connectionId, 65537u);
    // The bridged answer is forwarded exactly as given, byte for byte.
    EXPECT_EQ(transport.sent[0].bytes, answer.SerializeAsString());
}

TEST_F(BridgedRouter, ASessionIdIsTheSixteenBitIdItsBridgedFramesCarry) {
    // Connection ids past 65535, as a device that has run long hands them out: the session id
    // the router keeps is the one its frames carry, so every table keyed by it (the owner's
    // links to sub-devices) finds the session by what it stored.
    uint32_t const connections[] = {5, 65535, 65536, 65541, 0x12340005u, UINT32_MAX};
    std::set<uint32_t> ids;
    Request request;
    request.deviceId = 3;
    // The connections include 65535 and 65536 at the 16-bit wrap, 65541 whose low 16 bits equal
    // those of 5, and the largest uint32.
    for (uint32_t connection : connections) {
        SCOPED_TRACE(connection);
        transport.Deliver(connection, Request{}.frame());
        Open(connection);
        bridged.clear();
        transport.Deliver(connection, request.frame());
        ASSERT_EQ(bridged.size(), 1u);
        uint32_t const stored = router.GetConnectionsMap().at(connection).sessionId;
        // The id stored for the connection equals the one in the bridged frame's message word. It
        // is never 0, and no two connections share it.
        EXPECT_EQ(stored, HW::SessionId(bridged[0].second.header().message_info()));
        EXPECT_NE(stored, 0u);
        EXPECT_TRUE(ids.insert(stored).second) << "shared by two live sessions";
    }
}

// A device that has run long: its connection ids have passed the 16-bit wrap, and thousands of
// clients hold the session ids that the newcomers' connection ids start from. Each newcomer still
// gets a free id at once: a search that looked through every live session for each candidate id
// held the device loop for tens of milliseconds per newcomer here, and took minutes for them all.
TEST_F(BridgedRouter, ANewcomerFindsAFreeSessionIdAtOncePastTheWrapWithThousandsConnected) {
    constexpr uint32_t kHeld = 3000;
    uint32_t const first = 0x20000 - 1000;  // low 16 bits: 64536 up to the wrap, then 1 on
    std::string const bytes = Request{}.frame().SerializeAsString();
    std::set<uint32_t> ids;
    auto const arrive = [&](uint32_t connection) {
        transport.Deliver(connection, bytes);
        uint32_t const id = router.GetConnectionsMap().at(connection).sessionId;
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(ids.insert(id).second) << "shared by two live sessions: " << id;
    };
    // 3000 connections from 0x20000 - 1000 take ids on both sides of the wrap. The next 3000 have
    // connection ids exactly 0x10000 higher, so each starts from an id that is already held.
    for (uint32_t k = 0; k < kHeld; ++k) arrive(first + k);
    // The newcomers' connection ids share their low 16 bits with those held. A bound far above
    // what a set of the ids in use takes even on a loaded machine (well under a second).
    auto const began = std::chrono::steady_clock::now();
    for (uint32_t k = 0; k < kHeld; ++k) {
        arrive(first + 0x10000 + k);
        auto const spent = std::chrono::steady_clock::now() - began;
        // A wall-clock bound: it trips only when finding an id costs far more than a lookup in a
        // set of the ids in use, per newcomer.
        ASSERT_LT(spent, std::chrono::seconds(20)) << "only " << k << " newcomers had their id";
    }
    // 6000 distinct non-zero ids, none of them shared.
    EXPECT_EQ(ids.size(), 2 * kHeld);

    // A session that goes leaves its id to the next newcomer that starts from it.
    uint32_t const leaving = router.GetConnectionsMap().at(first + 5).sessionId;
    router.RemoveSessionInfo(InMemoryTransportServer::Connection(first + 5));
    // first + 0x30000 has the same low 16 bits as first + 5, so the id that first + 5 left behind
    // is the first free one it meets.
    transport.Deliver(first + 0x30000, bytes);
    EXPECT_EQ(router.GetConnectionsMap().at(first + 0x30000).sessionId, leaving);
}

// At its fill every non-zero 16-bit session id is held: a newcomer gets none (its bridged
// requests are refused, its local ones served), until a session goes and frees one.
TEST_F(BridgedRouter, AtTheFillOfSessionIdsANewcomerGetsNoneUntilOneGoes) {
    std::string const bytes = Request{}.frame().SerializeAsString();
    // 65535 connections take every non-zero 16-bit id, 1 to 65535.
    for (uint32_t connection = 1; connection <= 0xFFFF; ++connection) {
        transport.Deliver(connection, bytes);
    }
    transport.Deliver(0x10000 + 7, bytes);
    // With no id free, the newcomer's record holds 0. Its local requests are still served, but a
    // bridged one is refused with NO_MORE_STORAGE_SPACE.
    EXPECT_EQ(router.GetConnectionsMap().at(0x10000 + 7).sessionId, 0u);
    Open(0x10000 + 7);
    Request bridgedRequest;
    bridgedRequest.deviceId = 3;
    transport.sent.clear();
    transport.Deliver(0x10000 + 7, bridgedRequest.frame());
    EXPECT_TRUE(bridged.empty());
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(HW::SubErrorCode(transport.sent[0].words().frameInfo),
              uint32_t{NO_MORE_STORAGE_SPACE});

    router.RemoveSessionInfo(InMemoryTransportServer::Connection(40000));
    transport.Deliver(0x20000 + 3, bytes);
    // Connection 40000 held id 40000. Once it leaves, the next newcomer gets that id, although its
    // own low bits are 3.
    EXPECT_EQ(router.GetConnectionsMap().at(0x20000 + 3).sessionId, 40000u);
}

TEST_F(BridgedRouter, ThrowingBridgeIsAnsweredAsInternalError) {
    // A separate router with allSessionsValid true, so device 3 is bridged without an opened
    // session. The bridge's std::runtime_error is answered with error code 4 and the exception's
    // text.
    ZoApiRouter other(true);
    InMemoryTransportServer otherTransport;
    other.Init(&otherTransport, [](ZError) {});
    other.registerBridgingCallback(
        [](uint8_t, Frame&) { throw std::runtime_error("sub-device gone"); });
    Request request;
    request.deviceId = 3;
    otherTransport.Deliver(1, request.frame());
    ASSERT_EQ(otherTransport.sent.size(), 1u);
    EXPECT_EQ(HW::ErrorCode(otherTransport.sent[0].words().frameInfo), 4u);
    EXPECT_EQ(ParseError(otherTransport.sent[0].frame().payload()).description(),
              "sub-device gone");
}

TEST_F(Router, BridgedFrameWithoutSessionIsReported) {
    Request request;
    request.sessionId = 7;
    // No frame arrived, so no connection holds session 7 and the frame cannot be routed. It is
    // reported with INVALID_SESSION and the session id, and nothing is sent.
    router.sendBridgedMsgFrame(request.frame());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getError().sub_error_code(), INVALID_SESSION);
    EXPECT_EQ(errors[0].getError().description(),
              "Bridge message frame could not be sent because the session is invalid : "
              "sessionId= 7\n");
    EXPECT_TRUE(transport.sent.empty());
}

// ---- outgoing frames ----

// The payload length that makes a response (session 7, message 9, service 2, function 114)
// serialize to exactly `frameSize` bytes.
size_t PayloadForFrameSize(size_t frameSize) {
    // Both the payload word's varint and the payload's length prefix grow with the length, so the
    // frame size is no fixed offset from it. Lengths from 40 below the target upward are tried
    // until one serializes to exactly frameSize. The header words are those Send writes for this
    // session, service and function.
    for (size_t length = frameSize - 40; length <= frameSize; ++length) {
        Frame f;
        f.mutable_header()->set_frame_info(0x13000000);
        f.mutable_header()->set_message_info(0x00070009);
        f.mutable_header()->set_service_info(0x10020072);
        f.mutable_header()->set_payload_info(static_cast<uint32_t>(length));
        f.set_payload(std::string(length, 'x'));
        if (f.ByteSizeLong() == frameSize) return length;
    }
    ADD_FAILURE() << "no payload gives " << frameSize;
    return 0;
}

TEST_F(Router, OutgoingFrameSizesAgainstTheTransportBuffer) {
    struct Case {
        char const* name;
        InMemoryTransportServer::Buffer buffer;
        unsigned long capacity;
        size_t frameSize;
        bool sent;
        bool reported;
    };
    using B = InMemoryTransportServer::Buffer;
    // 65507 is the largest frame the fixed, UDP-sized buffer carries, while a growing buffer takes
    // any size. Only a frame above 65507 is reported with TOO_LARGE_ENCODED_PAYLOAD_BUFFER. A
    // 1000-byte frame against a 500-byte buffer, or a 100-byte frame with no buffer, goes unsent
    // without a report.
    Case const cases[] = {
        {"udp-sized buffer, 65508", B::Fixed, 65507, 65508, false, true},
        {"udp-sized buffer, 65507", B::Fixed, 65507, 65507, true, false},
        {"growing buffer, 65508", B::Growing, 0, 65508, true, false},
        {"500-byte buffer, 1000", B::Fixed, 500, 1000, false, false},
        {"no buffer, 100", B::Absent, 0, 100, false, false},
        {"no buffer, 70000", B::Absent, 0, 70000, false, true},
    };
    ZoApiRouter::tSessionInfo session;
    session.sessionId = 7;
    session.connection = InMemoryTransportServer::Connection(4);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        transport.sent.clear();
        errors.clear();
        transport.SetCapacity(c.capacity);
        transport.SetBuffer(c.buffer);
        std::string const payload(PayloadForFrameSize(c.frameSize), 'x');
        router.Send(session, FRAME_TYPE_RESPONSE, ReturnStatus{}, &payload, 0, 1, 2, 114, 9);

        // Sent means the transport received exactly frameSize bytes, one whole frame.
        bool const sentWhole =
            !transport.sent.empty() && transport.sent[0].bytes.size() == c.frameSize;
        EXPECT_EQ(sentWhole, c.sent);
        ASSERT_EQ(errors.size(), c.reported ? 1u : 0u);
        if (!c.reported) {
            EXPECT_EQ(transport.sent.size(), c.sent ? 1u : 0u);
            continue;
        }
        EXPECT_EQ(errors[0].getError().sub_error_code(), TOO_LARGE_ENCODED_PAYLOAD_BUFFER);
        EXPECT_EQ(errors[0].getError().description(), "The payload was too large to be sent.");
        if (c.buffer == B::Absent) {
            EXPECT_TRUE(transport.sent.empty());  // the error frame is small: dropped silently
            continue;
        }
        ASSERT_EQ(transport.sent.size(), 1u);
        HeaderInfo const answer = transport.sent[0].words();
        // The error frame takes the response's place: error code 1, sub code 38, with the
        // response's own message and service words.
        EXPECT_EQ(answer.frameInfo, HW::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, 1, 38));
        EXPECT_EQ(answer.messageInfo, 0x00070009u);
        EXPECT_EQ(answer.serviceInfo, 0x10020072u);
        EXPECT_EQ(ParseError(transport.sent[0].frame().payload()).description(),
                  "The payload was too large to be sent.");
    }
}

TEST_F(Router, AFrameTooLargeToSendIsAnsweredToThePeerOnlyWhenItAnswersARequest) {
    // A UDP-sized buffer. Connection 4's client waits for the answer to its call 9; a
    // notification or a sub-device's frame that cannot be sent must not stand in for it.
    struct Case {
        char const* name;
        FrameTypes type;
        bool bridged;
        size_t payload;
        bool sent;
        bool answered;  // an error frame 1/38 takes the frame's place
    };
    Case const cases[] = {
        {"notification of 70000 bytes", FRAME_TYPE_NOTIFICATION, false, 70000, false, false},
        {"notification of 60000 bytes", FRAME_TYPE_NOTIFICATION, false, 60000, true, false},
        {"bridged notification of 70000 bytes", FRAME_TYPE_NOTIFICATION, true, 70000, false,
         false},
        {"response of 70000 bytes", FRAME_TYPE_RESPONSE, false, 70000, false, true},
        {"bridged response of 70000 bytes", FRAME_TYPE_RESPONSE, true, 70000, false, true},
    };
    Request request;
    request.sessionId = 7;
    router.RegisterService(
        2, [](ZoApiRouter::tSessionInfo const&, int, int, int, std::string*) { return 0; });
    // A request first creates connection 4's record with session 7, which Notify and
    // sendBridgedMsgFrame need in order to find it.
    transport.Deliver(4, request.frame());
    transport.SetCapacity(65507);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        transport.sent.clear();
        errors.clear();
        std::string const payload(c.payload, 'n');
        if (c.bridged) {
            Request frame;
            frame.sessionId = 7;
            frame.messageId = 1;
            frame.frameType = c.type;
            frame.payload = payload;
            router.sendBridgedMsgFrame(frame.frame());
        } else if (c.type == FRAME_TYPE_NOTIFICATION) {
            router.Notify(InMemoryTransportServer::Connection(4), 1, &payload, 1, 2, 6);
        } else {
            router.Send(router.GetConnectionsMap().at(4), c.type, ReturnStatus{}, &payload, 0, 1,
                        2, 6, 1);
        }
        // Every frame that is not sent is reported to the error callback. Only a response, direct
        // or bridged, also sends the 1/38 error frame to the peer; a notification that is too
        // large sends nothing.
        ASSERT_EQ(transport.sent.size(), c.sent || c.answered ? 1u : 0u);
        ASSERT_EQ(errors.size(), c.sent ? 0u : 1u);
        if (c.sent) {
            EXPECT_EQ(HW::FrameType(transport.sent[0].words().frameInfo), uint32_t{c.type});
            continue;
        }
        EXPECT_EQ(errors[0].getError().sub_error_code(), TOO_LARGE_ENCODED_PAYLOAD_BUFFER);
        if (c.answered) {
            HeaderInfo const answer = transport.sent[0].words();
            EXPECT_EQ(answer.frameInfo, HW::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 0, 1, 38));
            // Session 7 over message 1, the id the response or bridged frame carried.
            EXPECT_EQ(answer.messageInfo, 0x00070001u);
        }
    }
}

TEST_F(Router, SendComposesTheResponseWords) {
    ZoApiRouter::tSessionInfo session;
    session.sessionId = 0x10007;  // only the low 16 bits travel
    session.connection = InMemoryTransportServer::Connection(4);
    ReturnStatus status;
    status.error.set_error_code(ERROR_PROTOCOL_SERVER);
    status.error.set_sub_error_code(UNSUPPORTED_METHOD);
    router.Send(session, FRAME_TYPE_RESPONSE, status, nullptr, 3, 1, 2, 146, 65537);
    ASSERT_EQ(transport.sent.size(), 1u);
    HeaderInfo const w = transport.sent[0].words();
    // 0x13031005 reads as version 1, response type 3, device 3, and error code 1 with sub code 5
    // from the status. 0x00070001 holds session 7 from 0x10007 and message 1 from 65537, each cut
    // to 16 bits. 0x10020092 is service 2 with function 146 (0x92). A null payload sends an empty
    // one, with a payload word of 0.
    EXPECT_EQ(w.frameInfo, 0x13031005u);
    EXPECT_EQ(w.messageInfo, 0x00070001u);
    EXPECT_EQ(w.serviceInfo, 0x10020092u);
    EXPECT_EQ(w.payloadInfo, 0u);
    EXPECT_TRUE(transport.sent[0].frame().payload().empty());
}

TEST_F(Router, NotifyCarriesTheNotificationWords) {
    Request request;
    request.sessionId = 7;
    router.RegisterService(
        2, [](ZoApiRouter::tSessionInfo const&, int, int, int, std::string*) { return 0; });
    transport.Deliver(4, request.frame());

    std::string const payload = "0123456789";
    // Notify takes the session from connection 4's record. Its words carry type 5 (0x15000000),
    // session 7 over the notification id 65537 cut to 1, and service 2 with function 114 (0x72).
    router.Notify(InMemoryTransportServer::Connection(4), 65537, &payload, 1, 2, 114);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].connectionId, 4u);
    HeaderInfo const w = transport.sent[0].words();
    EXPECT_EQ(w.frameInfo, 0x15000000u);
    EXPECT_EQ(w.messageInfo, 0x00070001u);
    EXPECT_EQ(w.serviceInfo, 0x10020072u);
    EXPECT_EQ(w.payloadInfo, 10u);
    EXPECT_EQ(transport.sent[0].frame().payload(), payload);

    // Connection 5 has no record, so nothing is sent and INVALID_SESSION is reported.
    router.Notify(InMemoryTransportServer::Connection(5), 1, &payload, 1, 2, 114);
    EXPECT_EQ(transport.sent.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getError().error_code(), ERROR_PROTOCOL_SERVER);
    EXPECT_EQ(errors[0].getError().sub_error_code(), INVALID_SESSION);
    EXPECT_EQ(errors[0].getError().description(),
              "error trying to send a notification to a disconnected client");
}

TEST(RouterNotificationIds, StartAtOneAndNeverRepeatAcrossThreads) {
    ZoApiRouter router(true);
    // Ids start at 1. After these two, the four threads take 8000 distinct ids spanning exactly 3
    // to 8002, with no repeat and no gap.
    EXPECT_EQ(router.GetNextNotificationId(), 1u);
    EXPECT_EQ(router.GetNextNotificationId(), 2u);
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::vector<unsigned>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(router.GetNextNotificationId());
        });
    for (auto& t : threads) t.join();
    std::set<unsigned> all;
    for (auto const& v : ids) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), unsigned{kThreads * kEach + 2});
}

TEST_F(Router, ProcessReceiveRunsOneTransportStep) {
    RegisterRecorder(2);
    transport.Queue(1, Request{}.frame().SerializeAsString());
    transport.Queue(2, Request{}.frame().SerializeAsString());
    // Each call runs exactly one transport step, and the in-memory transport delivers one queued
    // frame per step.
    router.ProcessReceive();
    EXPECT_EQ(transport.processCalls, 1);
    EXPECT_EQ(calls.size(), 1u);
    router.ProcessReceive();
    EXPECT_EQ(calls.size(), 2u);
}

// ---- inactivity ----

class Inactivity : public Router {
protected:
    // Both inactivity callbacks record the connection they fire for. The connection callback gives
    // the idle reports and the session callback the expiries.
    void SetUp() override {
        Router::SetUp();
        RegisterRecorder(2);
        router.RegisterConnectionsInactivityCallback([this](ZoApiRouter::tSessionInfo const& s) {
            idle.push_back(s.connection.connectionId);
        });
        router.RegisterSessionInactivityCallback([this](ZoApiRouter::tSessionInfo const& s) {
            expired.push_back(s.connection.connectionId);
        });
    }
    // A frame creates the record, and the update then opens the session with the given time-outs.
    void OpenSession(uint32_t connection, uint32_t connectionMs, uint32_t sessionMs) {
        transport.Deliver(connection, Request{}.frame());
        ZoApiRouter::tSessionInfo info = router.GetConnectionsMap().at(connection);
        info.sessionOpened = true;
        info.connectionTimeoutMs = connectionMs;
        info.sessionTimeoutMs = sessionMs;
        router.UpdateUserSessionInfo(info);
    }
    // Moves the clock and runs one sanity pass, the only place where inactivity is acted on.
    void Check(milliseconds after) {
        Advance(after);
        router.ProcessConnectionsSanity();
    }

    std::vector<uint32_t> idle, expired;
};

TEST_F(Inactivity, IdleConnectionIsReportedOncePerIdlePeriod) {
    OpenSession(1, 1000, 100000);
    Check(milliseconds(10));  // first check: sets the notify time only
    EXPECT_TRUE(idle.empty());
    Advance(milliseconds(10));
    transport.Deliver(1, Request{}.frame());  // activity after the notify time
    Check(milliseconds(1000));                // exactly the time-out: not above it
    EXPECT_TRUE(idle.empty());
    Check(milliseconds(500));
    // 1500 ms after the activity is above the 1000 ms time-out, so idle is reported once. Later
    // passes without new activity do not repeat it.
    EXPECT_EQ(idle, std::vector<uint32_t>{1});
    Check(milliseconds(5000));
    Check(milliseconds(5000));
    EXPECT_EQ(idle.size(), 1u);

    transport.Deliver(1, Request{}.frame());  // a new idle period
    // New activity starts a new idle period, reported again once 1001 ms have passed. The 100000
    // ms session time-out is not reached.
    Check(milliseconds(1001));
    EXPECT_EQ(idle.size(), 2u);
    EXPECT_TRUE(expired.empty());
    EXPECT_TRUE(router.GetConnectionsMap().at(1).sessionAlive);
}

TEST_F(Inactivity, IdleSessionExpiresOnce) {
    OpenSession(1, 100000, 3000);
    // 3000 ms equals the session time-out and is not above it. At 3001 ms the session expires
    // once, and its record stays with sessionAlive false.
    Check(milliseconds(3000));
    EXPECT_TRUE(expired.empty());
    Check(milliseconds(1));
    EXPECT_EQ(expired, std::vector<uint32_t>{1});
    EXPECT_FALSE(router.GetConnectionsMap().at(1).sessionAlive);
    Check(milliseconds(100000));
    EXPECT_EQ(expired.size(), 1u);
    EXPECT_TRUE(idle.empty());  // the session was never active after its first check
}

TEST_F(Inactivity, UnopenedSessionIsNeverReportedOrExpired) {
    transport.Deliver(1, Request{}.frame());
    Check(milliseconds(10));
    transport.Deliver(1, Request{}.frame());
    // Sixty days pass without an opened session, and neither callback runs.
    Check(std::chrono::hours(24 * 60));
    EXPECT_TRUE(idle.empty());
    EXPECT_TRUE(expired.empty());
    EXPECT_TRUE(router.GetConnectionsMap().at(1).sessionAlive);
}

TEST_F(Inactivity, CallbacksMayRemoveTheSession) {
    router.RegisterSessionInactivityCallback(
        [this](ZoApiRouter::tSessionInfo const& s) { router.RemoveSessionInfo(s.connection); });
    router.RegisterConnectionsInactivityCallback(
        [this](ZoApiRouter::tSessionInfo const& s) { router.RemoveSessionInfo(s.connection); });
    // Odd connections get a 10 ms connection time-out and even ones 100000 ms; all share a 50 ms
    // session time-out. The pass 100 ms after the activity finds each one idle or expired, and the
    // callbacks erase records during that pass.
    for (uint32_t c = 1; c <= 20; ++c) OpenSession(c, c % 2 ? 10 : 100000, 50);
    Check(milliseconds(1));
    Advance(milliseconds(1));
    for (uint32_t c = 1; c <= 20; ++c) transport.Deliver(c, Request{}.frame());
    Check(milliseconds(100));
    EXPECT_TRUE(router.GetConnectionsMap().empty());
}

TEST_F(Inactivity, TheNextDeadlineIsTheFirstTimeACheckActs) {
    using TimePoint = ZoApiRouter::Clock::time_point;
    // With no opened session there is no deadline, given as the time_point maximum.
    EXPECT_EQ(router.NextInactivityDeadline(), TimePoint::max());
    OpenSession(1, 1000, 3000);
    // Before the first pass the only deadline is the session's, 3000 ms plus 1, since a time-out
    // acts only once the idle time is above it.
    EXPECT_EQ(router.NextInactivityDeadline(), now + milliseconds(3001));
    Check(milliseconds(10));  // stamps the notify time
    Advance(milliseconds(10));
    transport.Deliver(1, Request{}.frame());
    TimePoint const active = now;
    // After activity that follows the stamped notify time, the connection deadline comes first:
    // 1000 + 1 ms after that activity.
    EXPECT_EQ(router.NextInactivityDeadline(), active + milliseconds(1001));
    Check(milliseconds(1000));
    EXPECT_TRUE(idle.empty());
    Check(milliseconds(1));  // at the deadline
    EXPECT_EQ(idle.size(), 1u);
    // Once idle has been reported, the next deadline is the session expiry, measured from the same
    // activity; after expiry none remains.
    EXPECT_EQ(router.NextInactivityDeadline(), active + milliseconds(3001));
    Check(milliseconds(2000));
    EXPECT_EQ(expired.size(), 1u);
    EXPECT_EQ(router.NextInactivityDeadline(), TimePoint::max());
    // Connection 1 still counts as opened after its expiry, and connection 2 has no record.
    EXPECT_TRUE(router.IsSessionOpened(1));
    EXPECT_FALSE(router.IsSessionOpened(2));
}

TEST_F(Inactivity, TheTransportLearnsWhichSessionsAreOpenedAndTheirTimeOut) {
    zoapi::ISessionQuery const& query = router;
    OpenSession(1, 1000, 3000);
    transport.Deliver(2, Request{}.frame());  // a session that is not opened
    // The transport's view: a time-out only for an opened session, and none for an unopened or
    // unknown connection.
    EXPECT_EQ(query.OpenedSessionTimeoutMs(1), std::optional<uint32_t>(3000));
    EXPECT_EQ(query.OpenedSessionTimeoutMs(2), std::nullopt);
    EXPECT_EQ(query.OpenedSessionTimeoutMs(3), std::nullopt);
}

}  // namespace

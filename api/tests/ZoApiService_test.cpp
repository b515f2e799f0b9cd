/*
 * Tests ZoApiService through the router test fixture. EchoService registers two handlers; requests
 * are framed and delivered over an in-memory transport; each answer frame's header words and
 * payload are then checked. Each fixture initialises the service in SetUp after
 * RouterFixture::SetUp, because Init registers with the router. The cases cover answer codes for
 * unknown functions, unparsable payloads and throwing handlers. They also cover session gating,
 * duplicate registration, Exit, the device id during nested requests, and subscription removal.
 */
#include "api/server/source/ZoApiService.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "api/common/ZBasicException.h"
#include "api/tests/RouterTestSupport.h"
#include "schemas/Common.pb.h"

using namespace Tamrix::Api;
using namespace routertest;

namespace {

// A service in the shape of a generated stub: function 1 parses a NotificationHandle and
// answers it doubled; function 2's handler throws.
class EchoService : public ZoApiService {
public:
    explicit EchoService(bool allSessionsValid) : ZoApiService(allSessionsValid) {}

    // Registers this service with the router under service id 2, then registers both functions. A
    // second service claiming id 2 makes this call throw.
    bool Init(ZoApiRouter* r) {
        ZoApiService::Init(r, 2);
        RegisterFunction(1, [this](ZoApiRouter::tSessionInfo const&, std::string* payload) {
            Common::NotificationHandle request;
            // On a parse failure the handler returns a protocol error without touching handled,
            // which the table test checks.
            if (!request.ParseFromString(*payload))
                return ErrorAnswer(ERROR_PROTOCOL_SERVER, PAYLOAD_DECODING_ERR,
                                   "payload could not be parsed", payload);
            ++handled;
            Common::NotificationHandle response;
            // Doubling tells a real answer from an echo: identifier 21 comes back as 42.
            response.set_identifier(request.identifier() * 2);
            response.SerializeToString(payload);
            return ReturnStatus{};
        });
        // The exception leaves the handler. The table expects error code 4 with METHOD_FAILED and
        // the exception message as the Error description.
        RegisterFunction(2, [](ZoApiRouter::tSessionInfo const&, std::string*) -> ReturnStatus {
            throw std::out_of_range("joint 9 does not exist");
        });
        return true;
    }

    using ZoApiService::serviceId;
    using ZoApiService::serviceVersion;
    // Counts only successful calls of function 1; tests compare it before and after a request.
    int handled = 0;
};

class Service : public RouterFixture {
protected:
    // Passing true treats every session as valid, so requests reach handlers without opening a
    // session.
    Service() : service(true) {}
    void SetUp() override {
        RouterFixture::SetUp();
        service.Init(&router);
    }

    // Sends a request for function `function` and returns the one answer.
    InMemoryTransportServer::Sent Ask(uint32_t function, std::string payload,
                                      uint32_t connection = 1) {
        // Clears earlier traffic so that a size of 1 counts only this request's answer.
        transport.sent.clear();
        Request request;
        request.functionId = function;
        // messageId 321 and deviceId 6 reappear in the expected response headers.
        request.messageId = 321;
        request.deviceId = 6;
        request.payload = std::move(payload);
        transport.Deliver(connection, request.frame());
        EXPECT_EQ(transport.sent.size(), 1u);
        // Returning an empty Sent when nothing was sent avoids indexing an empty vector; the
        // EXPECT_EQ above already reports the failure.
        return transport.sent.empty() ? InMemoryTransportServer::Sent{} : transport.sent[0];
    }

    EchoService service;
};

// Serialised handle used both as a request payload and as the expected answer.
std::string Handle(uint32_t id) {
    Common::NotificationHandle h;
    h.set_identifier(id);
    return h.SerializeAsString();
}

TEST_F(Service, InitSetsIdAndVersion) {
    EXPECT_EQ(service.serviceId, 2);
    EXPECT_EQ(service.serviceVersion, 1);
}

TEST_F(Service, AnswersEveryRequestWithOneResponse) {
    struct Case {
        char const* name;
        uint32_t function;
        std::string payload;
        uint32_t code, sub;
        std::string description;  // of the Error payload; "-" for no payload
    };
    // Error code 0 means success and 1 a refusal before any handler runs. An unknown function is
    // answered with no payload at all, while the other failures carry an Error message.
    Case const cases[] = {
        {"decoded", 1, Handle(21), 0, 0, ""},
        {"unknown function", 200, Handle(21), 1, UNSUPPORTED_METHOD, "-"},
        {"payload does not parse", 1, "\xff\xff", 1, PAYLOAD_DECODING_ERR,
         "payload could not be parsed"},
        {"handler throws", 2, "", 4, METHOD_FAILED, "joint 9 does not exist"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int const handledBefore = service.handled;
        auto const answer = Ask(c.function, c.payload);
        HeaderInfo const w = answer.words();
        EXPECT_EQ(w.frameInfo, HW::ComposeFrameInfo(FRAME_TYPE_RESPONSE, 6, c.code, c.sub));
        EXPECT_EQ(w.messageInfo, HW::ComposeMessageInfo(7, 321));
        EXPECT_EQ(w.serviceInfo, HW::ComposeServiceInfo(2, c.function));
        Frame const frame = answer.frame();
        // The length field in the header must match the real payload size in every case, including
        // an empty one.
        EXPECT_EQ(HW::PayloadLength(w.payloadInfo), frame.payload().size());
        if (c.code == 0) {
            EXPECT_EQ(frame.payload(), Handle(42));
            EXPECT_EQ(service.handled, handledBefore + 1);
        } else if (c.description == "-") {
            EXPECT_TRUE(frame.payload().empty());
        } else {
            Error const e = ParseError(frame.payload());
            EXPECT_EQ(e.description(), c.description);
            EXPECT_EQ(service.handled, handledBefore);
        }
    }
    EXPECT_TRUE(errors.empty());  // refusals go to the peer only
}

TEST_F(Service, FunctionIdIsTakenTo16Bits) {
    ZoApiRouter::tSessionInfo session;
    session.connection = InMemoryTransportServer::Connection(1);
    std::string payload = Handle(5);
    // Function id 65537 is 0x10001; cut to 16 bits it becomes 1, so the echo handler runs and the
    // answer has error code 0.
    service.OnMessage(session, 0, 65537, 1, &payload);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(HW::ErrorCode(transport.sent[0].words().frameInfo), 0u);
    EXPECT_EQ(service.handled, 1);
}

TEST_F(Service, SecondDecoderForAFunctionIdThrows) {
    auto decoder = [](ZoApiRouter::tSessionInfo const&, std::string*) { return ReturnStatus{}; };
    service.RegisterFunction(3, decoder);
    try {
        service.RegisterFunction(3, decoder);
        FAIL();
    } catch (ZBasicException const& e) {
        EXPECT_STREQ(e.what(), "There is already a function registered for function id 3");
    }
    // A second service with the same id shows that Init rejects a service id already held by the
    // fixture's service.
    EchoService twin(true);
    EXPECT_THROW(twin.Init(&router), ZBasicException);  // service id 2 is taken
}

TEST_F(Service, AfterExitEveryRequestIsAnUnknownFunction) {
    // After Exit the registered functions no longer answer, so known ids get the same refusal as
    // unknown ones.
    service.Exit();
    for (uint32_t function : {1u, 2u}) {
        auto const answer = Ask(function, Handle(1));
        EXPECT_EQ(HW::SubErrorCode(answer.words().frameInfo), UNSUPPORTED_METHOD);
    }
}

TEST_F(Service, AHandlersDeviceIdSurvivesANestedRequest) {
    // Function 3's handler, serving device 5, delivers another peer's request for device 9 of
    // the same service while it runs (the router allows frames nested in a handler).
    std::vector<int> seen;  // outer, nested, outer after the nested request
    // The handler records the device id before and after the nested delivery. The nested request
    // must see 9 and must not leave 9 behind for the outer handler.
    service.RegisterFunction(3, [&](ZoApiRouter::tSessionInfo const&, std::string*) {
        seen.push_back(service.RequestDeviceId());
        if (seen.size() == 1) {
            Request nested;
            nested.functionId = 3;
            nested.deviceId = 9;
            transport.Deliver(2, nested.frame());
            seen.push_back(service.RequestDeviceId());
        }
        return ReturnStatus{};
    });
    Request outer;
    outer.functionId = 3;
    outer.deviceId = 5;
    transport.Deliver(1, outer.frame());
    EXPECT_EQ(seen, (std::vector<int>{5, 9, 5}));
    // Outside any request the device id reads 0.
    EXPECT_EQ(service.RequestDeviceId(), 0);
    // One answer for each request, the nested one and the outer one.
    EXPECT_EQ(transport.sent.size(), 2u);
}

class ClosedSessionService : public RouterFixture {
protected:
    // Passing false makes requests on an unopened session get refused.
    ClosedSessionService() : service(false) {}
    void SetUp() override {
        RouterFixture::SetUp();
        service.Init(&router);
    }
    EchoService service;
};

TEST_F(ClosedSessionService, UnopenedSessionIsRefusedAfterTheFunctionCheck) {
    struct Case {
        uint32_t function;
        uint32_t sub;
    };
    // The function check comes first: an unknown id gets UNSUPPORTED_METHOD even on an unopened
    // session, while a known id gets INVALID_USER_SESSION_ACCESS. Neither answer carries a
    // payload.
    for (auto c : {Case{1, INVALID_USER_SESSION_ACCESS}, Case{200, UNSUPPORTED_METHOD}}) {
        transport.sent.clear();
        Request request;
        request.functionId = c.function;
        request.payload = Handle(1);
        transport.Deliver(1, request.frame());
        ASSERT_EQ(transport.sent.size(), 1u);
        HeaderInfo const w = transport.sent[0].words();
        EXPECT_EQ(HW::ErrorCode(w.frameInfo), 1u);
        EXPECT_EQ(HW::SubErrorCode(w.frameInfo), c.sub);
        EXPECT_EQ(w.payloadInfo, 0u);
    }
    EXPECT_EQ(service.handled, 0);

    // Marks connection 1's session as opened through the router; the same default request then
    // reaches the handler.
    ZoApiRouter::tSessionInfo info = router.GetConnectionsMap().at(1);
    info.sessionOpened = true;
    router.UpdateUserSessionInfo(info);
    Request request;
    request.payload = Handle(1);
    transport.Deliver(1, request.frame());
    EXPECT_EQ(service.handled, 1);
}

TEST(ServiceSubscriptions, RemoveNotificationErasesEveryEntryOfTheConnection) {
    auto handle = [](uint32_t id) { return InMemoryTransportServer::Connection(id); };
    std::map<unsigned short, ClientConnectionHandle> subscriptions = {
        {1, handle(4)}, {2, handle(9)}, {3, handle(4)}};
    // Matching is by connection id alone. The entries for keys 1 and 3 hold id 4 and are erased
    // even though connectionInfo differs, which leaves only key 2.
    ClientConnectionHandle gone = handle(4);
    gone.connectionInfo = "other text, same id";
    ZoApiService::removeNotification(subscriptions, gone);
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions.begin()->first, 2);
}

}  // namespace

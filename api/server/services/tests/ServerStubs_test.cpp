// The generated stubs of the Test, Session and cyclic services, driven through a router the way
// a peer drives them: default answers, gaps, overridden handlers, topics and their lifecycle.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>

#include "api/common/ZBasicException.h"
#include "api/server/services/ActuatorCyclicServerRpc.h"
#include "api/server/services/BaseCyclicServerRpc.h"
#include "api/server/services/DeviceManagerServerRpc.h"
#include "api/server/services/GripperCyclicServerRpc.h"
#include "api/server/services/InterconnectCyclicServerRpc.h"
#include "api/server/services/SessionServerRpc.h"
#include "api/server/services/TestServerRpc.h"
#include "api/server/services/tests/StubHarness.h"

namespace {

using stub_test::DefaultAnswerBytes;
using stub_test::Sent;
using stub_test::StubHarness;
using Tamrix::Api::Common::NotificationHandle;

constexpr auto H = ZoStubRole::kHandler;
constexpr auto S = ZoStubRole::kSubscription;
constexpr auto U = ZoStubRole::kUnsubscribe;
constexpr auto A = ZoStubRole::kUnsubscribeAlias;

struct Row {
    unsigned short functionId;
    std::string method;
    ZoStubRole role;
};

// The function tables, in registration order, as the service definitions give them.
struct StubCase {
    char const* name;
    int serviceId;
    // Factory that returns the stub as its base type, so one loop can build each service without
    // naming its class.
    std::function<std::unique_ptr<ZoApiService>()> make;
    // Casts the base pointer back to the concrete stub, because Init is called on the stub type,
    // not on ZoApiService; returns the stub's own success flag.
    std::function<bool(ZoApiService*, ZoApiRouter*)> init;
    // The table the stub reports through FunctionTable(), captured when the case is built and
    // compared row by row against golden.
    std::vector<ZoStubFunction> generated;
    // Expected rows in ascending function id; the gap test relies on the last row having the
    // highest id.
    std::vector<Row> golden;
};

// Binds a stub class to its name, service id and expected table; every stub is made with the
// constructor argument true.
template <class Stub>
StubCase Case(char const* name, int serviceId, std::vector<Row> golden) {
    return {name,
            serviceId,
            [] { return std::make_unique<Stub>(true); },
            [](ZoApiService* s, ZoApiRouter* r) { return static_cast<Stub*>(s)->Init(r); },
            Stub::FunctionTable(),
            std::move(golden)};
}

// The four cyclic services register the same four handlers, so they share one expected table.
std::vector<Row> const kCyclic = {{1, "Refresh", H},
                                  {2, "RefreshCommand", H},
                                  {3, "RefreshFeedback", H},
                                  {4, "RefreshCustomData", H}};

// Service ids here must match what each stub registers under, since requests are addressed by
// them; ids missing from a table, such as 13 to 29 and 38 for Test, are the gaps the next test
// probes.
std::vector<StubCase> Cases() {
    return {
        Case<TestServer>("Test", 4080,
                         {{1, "SetMockValidationStruct", H},
                          {2, "TestParamAndReturn", H},
                          {3, "TestParamOnly", H},
                          {4, "TestReturnOnly", H},
                          {5, "TestTimeout", H},
                          {6, "OnNotificationTestNotif", S},
                          {7, "TestNotifUnsubscribe", A},
                          {8, "TestAsync", H},
                          {9, "TestConcurrence", H},
                          {10, "TestTriggerNotif", H},
                          {11, "TestNotImplemented", H},
                          {12, "ServerError", H},
                          {30, "Unsubscribe", U},
                          {31, "OnNotificationSomethingChangeTopic", S},
                          {32, "TriggerSomethingChangeTopic", H},
                          {33, "Wait", H},
                          {34, "Throw", H},
                          {35, "Disconnect", H},
                          {36, "Forget", H},
                          {37, "NotImplemented", H},
                          {39, "Deprecated", H},
                          {40, "DeprecatedWithMessage", H}}),
        Case<SessionServer>("Session", 1,
                            {{1, "CreateSession", H},
                             {2, "CloseSession", H},
                             {3, "KeepAlive", H},
                             {4, "GetConnections", H}}),
        Case<BaseCyclicServer>("BaseCyclic", 3, kCyclic),
        Case<ActuatorCyclicServer>("ActuatorCyclic", 11, kCyclic),
        Case<InterconnectCyclicServer>("InterconnectCyclic", 15, kCyclic),
        Case<GripperCyclicServer>("GripperCyclic", 17, kCyclic),
        Case<DeviceManagerServer>("DeviceManager", 23, {{1, "ReadAllDevices", H}}),
    };
}

// Checks each field separately so a failure names the service and row that differ.
TEST(ServerStubs, RegistrationOrderMatchesTheServiceDefinitions) {
    for (auto const& c : Cases()) {
        // ASSERT rather than EXPECT: a size mismatch would make the indexed loop below read past
        // the shorter vector.
        ASSERT_EQ(c.generated.size(), c.golden.size()) << c.name;
        for (size_t i = 0; i < c.golden.size(); ++i) {
            EXPECT_EQ(c.generated[i].functionId, c.golden[i].functionId) << c.name << " row " << i;
            EXPECT_EQ(c.generated[i].method, c.golden[i].method) << c.name << " row " << i;
            EXPECT_EQ(c.generated[i].role, c.golden[i].role) << c.name << " row " << i;
        }
    }
}

// Every id from 0 up to three past the last registered one must get exactly one response frame;
// for Test that is ids 0 to 43, for DeviceManager ids 0 to 4.
TEST(ServerStubs, EveryFunctionIdAndEveryGapGetsItsAnswer) {
    for (auto const& c : Cases()) {
        StubHarness h;
        auto stub = c.make();
        ASSERT_TRUE(c.init(stub.get(), &h.router));
        std::map<unsigned, ZoStubRole> rows;
        for (auto const& r : c.golden) rows[r.functionId] = r.role;
        // golden.back() requires a non-empty table; the +3 probes ids past the end, which are
        // answered like any other gap.
        unsigned const last = c.golden.back().functionId + 3;
        for (unsigned fid = 0; fid <= last; ++fid) {
            SCOPED_TRACE(std::string(c.name) + " function " + std::to_string(fid));
            // Answer sends from connection 1 with message id 7 by default, so the response must
            // echo that id.
            Sent a = h.Answer(c.serviceId, fid);
            EXPECT_EQ(a.type(), Tamrix::Api::FRAME_TYPE_RESPONSE);
            EXPECT_EQ(a.serviceId(), static_cast<uint32_t>(c.serviceId));
            EXPECT_EQ(a.functionId(), fid);
            EXPECT_EQ(a.messageId(), 7u);
            auto row = rows.find(fid);
            if (row == rows.end()) {  // a gap: the service base answers, without payload
                EXPECT_EQ(a.errorCode(), 1u);
                EXPECT_EQ(a.subCode(), 5u);
                EXPECT_EQ(a.payloadLength(), 0u);
                EXPECT_TRUE(a.payload().empty());
            } else if (row->second == H) {  // a handler that is not overridden
                // The base handler answers 1/5 and carries the default answer as payload, with the
                // header's payload length matching its 4 bytes.
                EXPECT_EQ(a.errorCode(), 1u);
                EXPECT_EQ(a.subCode(), 5u);
                EXPECT_EQ(a.payload(), DefaultAnswerBytes());
                EXPECT_EQ(a.payloadLength(), 4u);
            } else if (row->second == S) {
                NotificationHandle handle;
                EXPECT_EQ(a.errorCode(), 0u);
                EXPECT_TRUE(handle.ParseFromString(a.payload()));
                EXPECT_NE(handle.identifier(), 0u);
            } else {  // unsubscribing identifier 0, which nobody holds
                EXPECT_EQ(a.errorCode(), 1u);
                EXPECT_EQ(a.subCode(), 11u);
                EXPECT_EQ(a.payload(), std::string("\x08\x01\x10\x0b", 4));
            }
        }
        // The router's error callback must not have fired for any of the probes.
        EXPECT_TRUE(h.errors.empty()) << c.name;
    }
}

// Two stubs of one service id cannot both register on a router.
TEST(ServerStubs, ASecondStubOfTheSameServiceIsRefusedAndTheFirstKeepsServing) {
    StubHarness h;
    SessionServer first(true), second(true);
    first.Init(&h.router);
    // Init of the second Session stub throws, and the first stays registered.
    EXPECT_THROW(second.Init(&h.router), Tamrix::Api::ZBasicException);
    // Function 2 is CloseSession, still answered by the first stub's default handler.
    EXPECT_EQ(h.Answer(1, 2).payload(), DefaultAnswerBytes());
}

TEST(ServerStubs, SessionsCanBeOpenedWhileOtherServicesRequireThem) {
    // Overrides only CreateSession so that it succeeds with an empty response.
    struct Sessions : SessionServer {
        Sessions() : SessionServer(true) {}
        Tamrix::Api::Error CreateSession(ZoApiRouter::tSessionInfo const&,
                                         Tamrix::Api::Session::CreateSessionInfo*,
                                         Tamrix::Api::Common::Empty*) override {
            return {};
        }
    } sessions;
    // Built with false, unlike the stubs elsewhere, which is what makes its answers differ here.
    TestServer test(false);
    StubHarness h;
    sessions.Init(&h.router);
    test.Init(&h.router);
    // The Session stub accepts CreateSession from connection 1.
    EXPECT_EQ(h.Answer(1, 1).errorCode(), 0u);
    // The same connection is refused 1/54 by the Test stub.
    Sent refused = h.Answer(4080, 2);
    EXPECT_EQ(refused.errorCode(), 1u);
    EXPECT_EQ(refused.subCode(), 54u);
}

// A device program's Test service: a few handlers overridden.
class DemoTest : public TestServer {
public:
    DemoTest() : TestServer(true) {}

    // Doubles the value and appends "!" to the text, so 21 and "hi" come back as 42 and "hi!";
    // calls counts only requests that were decoded and reached the handler.
    Tamrix::Api::Error TestParamAndReturn(ZoApiRouter::tSessionInfo const&,
                                          Tamrix::Api::Test::SendStruct* request,
                                          Tamrix::Api::Test::RcvStruct* response) override {
        ++calls;
        response->set_value(request->value() * 2);
        response->set_text(request->text() + "!");
        return {};
    }
    // An Empty response serializes to nothing, so the answer carries no payload.
    Tamrix::Api::Error TestParamOnly(ZoApiRouter::tSessionInfo const&,
                                     Tamrix::Api::Test::SendStruct*,
                                     Tamrix::Api::Common::Empty*) override {
        return {};
    }
    // The returned Error keeps error code 0 but sets a sub-code, which the router passes into the
    // header as 0/3 while still sending the response.
    Tamrix::Api::Error TestReturnOnly(ZoApiRouter::tSessionInfo const&, Tamrix::Api::Common::Empty*,
                                      Tamrix::Api::Test::RcvStruct* response) override {
        response->set_value(42);
        Tamrix::Api::Error warning;
        warning.set_sub_error_code(Tamrix::Api::INVALID_PARAM);  // success with a sub-code
        return warning;
    }
    // Fills the response and then returns the request's error; because an error is returned, the
    // answer carries that error and not the response.
    Tamrix::Api::Error ServerError(ZoApiRouter::tSessionInfo const&,
                                   Tamrix::Api::Test::TestError* request,
                                   Tamrix::Api::Test::TestError* response) override {
        response->mutable_error()->set_description("dropped");
        return request->error();
    }
    // The exception's message is the request's description, which the router copies into the error
    // payload.
    Tamrix::Api::Error Throw(ZoApiRouter::tSessionInfo const&, Tamrix::Api::Error* request,
                             Tamrix::Api::Common::Empty*) override {
        throw std::runtime_error(request->description());
    }
    Tamrix::Api::Error Wait(ZoApiRouter::tSessionInfo const&, Tamrix::Api::Test::Delay*,
                            Tamrix::Api::Common::Empty*) override {
        // Throws a value that is not a std::exception; the router still answers, with the same 4/1
        // as a std::runtime_error.
        throw 7;
    }

    int calls = 0;
};

// A payload that fails to parse fails the current test but still yields a default Error, so
// callers can go on checking.
Tamrix::Api::Error ParseError(std::string const& bytes) {
    Tamrix::Api::Error e;
    EXPECT_TRUE(e.ParseFromString(bytes));
    return e;
}

TEST(ServerStubs, OverriddenHandlersAnswerWithTheirResponseOrTheirError) {
    StubHarness h;
    DemoTest stub;
    stub.Init(&h.router);

    Tamrix::Api::Test::SendStruct send;
    send.set_value(21);
    send.set_text("hi");
    // Function 2 is TestParamAndReturn.
    Sent ok = h.Answer(4080, 2, send.SerializeAsString());
    Tamrix::Api::Test::RcvStruct rcv;
    ASSERT_TRUE(rcv.ParseFromString(ok.payload()));
    EXPECT_EQ(ok.errorCode(), 0u);
    EXPECT_EQ(ok.subCode(), 0u);
    EXPECT_EQ(rcv.value(), 42);
    EXPECT_EQ(rcv.text(), "hi!");

    // Function 3 takes the same request but answers with an empty payload.
    Sent empty = h.Answer(4080, 3, send.SerializeAsString());
    EXPECT_EQ(empty.errorCode(), 0u);
    EXPECT_TRUE(empty.payload().empty());

    // Function 4 needs no request payload.
    Sent withSubCode = h.Answer(4080, 4);
    EXPECT_EQ(withSubCode.errorCode(), 0u);
    EXPECT_EQ(withSubCode.subCode(), 3u);
    ASSERT_TRUE(rcv.ParseFromString(withSubCode.payload()));
    EXPECT_EQ(rcv.value(), 42);

    Tamrix::Api::Test::TestError failing;
    failing.mutable_error()->set_error_code(Tamrix::Api::ERROR_DEVICE);
    failing.mutable_error()->set_sub_error_code(Tamrix::Api::ROBOT_IN_FAULT);
    failing.mutable_error()->set_description("arm in fault");
    // Function 12 is ServerError; the header codes 3/22 are the ERROR_DEVICE and ROBOT_IN_FAULT
    // values put into the request.
    Sent error = h.Answer(4080, 12, failing.SerializeAsString());
    EXPECT_EQ(error.errorCode(), 3u);
    EXPECT_EQ(error.subCode(), 22u);
    EXPECT_EQ(ParseError(error.payload()).description(), "arm in fault");  // response dropped
}

TEST(ServerStubs, UndecodableRequestsAndThrowingHandlersAreAnsweredAsErrors) {
    StubHarness h;
    DemoTest stub;
    stub.Init(&h.router);

    // The router answers 1/13 with PAYLOAD_DECODING_ERR in the error payload before any handler
    // runs.
    Sent undecodable = h.Answer(4080, 2, std::string("\x0a\x05\x01", 3));  // truncated field
    EXPECT_EQ(undecodable.errorCode(), 1u);
    EXPECT_EQ(undecodable.subCode(), 13u);
    EXPECT_EQ(ParseError(undecodable.payload()).sub_error_code(),
              Tamrix::Api::PAYLOAD_DECODING_ERR);
    // A failed decode never calls the handler, so the counter stays at zero.
    EXPECT_EQ(stub.calls, 0);

    Tamrix::Api::Error boom;
    boom.set_description("boom");
    // Function 34 is Throw; its request description comes back as the error description.
    Sent thrown = h.Answer(4080, 34, boom.SerializeAsString());
    EXPECT_EQ(thrown.errorCode(), 4u);
    EXPECT_EQ(thrown.subCode(), 1u);
    EXPECT_EQ(ParseError(thrown.payload()).description(), "boom");

    // Function 33 is Wait, whose override throws an int.
    Sent oddThrow = h.Answer(4080, 33);
    EXPECT_EQ(oddThrow.errorCode(), 4u);
    EXPECT_EQ(oddThrow.subCode(), 1u);

    for (unsigned fid : {6u, 7u, 30u}) {  // subscription and unsubscriptions decode too
        Sent bad = h.Answer(4080, fid, std::string("\xff", 1));
        EXPECT_EQ(bad.errorCode(), 1u) << fid;
        EXPECT_EQ(bad.subCode(), 13u) << fid;
    }
    // The undecodable subscription at function 6 left no subscriber behind.
    EXPECT_FALSE(stub.IsThereTestNotifSubscribedNotif());
}

// Subscribes from the given connection with an empty request and returns the handle's identifier;
// a refused subscription fails the test and returns 0.
uint32_t Subscribe(StubHarness& h, unsigned fid, uint32_t connection) {
    Sent a = h.Answer(4080, fid, {}, connection);
    NotificationHandle handle;
    EXPECT_EQ(a.errorCode(), 0u);
    EXPECT_TRUE(handle.ParseFromString(a.payload()));
    return handle.identifier();
}

// Sends a handle with the given identifier to an unsubscribe function from the given connection
// and returns the raw answer, so callers can check refusals.
Sent Unsubscribe(StubHarness& h, unsigned fid, uint32_t identifier, uint32_t connection) {
    NotificationHandle handle;
    handle.set_identifier(identifier);
    return h.Answer(4080, fid, handle.SerializeAsString(), connection);
}

// Reduces notification frames to who received them and under which message id, which is the
// subscription key.
std::vector<std::pair<uint32_t, uint32_t>> Recipients(std::vector<Sent> const& frames) {
    std::vector<std::pair<uint32_t, uint32_t>> out;  // (connection, message id)
    for (auto const& f : frames) out.emplace_back(f.connectionId, f.messageId());
    return out;
}

TEST(ServerStubs, TopicsFanOutInKeyOrderAndEndWithUnsubscribeOrTheSession) {
    StubHarness h;
    TestServer stub(true);
    stub.Init(&h.router);
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

    Tamrix::Api::Test::TestNotification note;
    note.set_value(5);
    // With no subscriber, a notification sends no frame at all.
    stub.NotifyTestNotif(note);
    EXPECT_TRUE(h.Take().empty());  // nobody listens
    EXPECT_FALSE(stub.IsThereTestNotifSubscribedNotif());

    // Identifiers come from one router counter shared by both topics: 1, 2, 3 here and 4 for the
    // other topic.
    EXPECT_EQ(Subscribe(h, 6, 2), 1u);
    EXPECT_EQ(Subscribe(h, 6, 1), 2u);
    EXPECT_EQ(Subscribe(h, 6, 1), 3u);
    EXPECT_EQ(Subscribe(h, 31, 1), 4u);
    EXPECT_TRUE(stub.IsThereTestNotifSubscribedNotif());
    EXPECT_TRUE(stub.IsThereSomethingChangeTopicSubscribedNotif());

    stub.NotifyTestNotif(note);
    auto frames = h.Take();
    // Frames go out in key order, not grouped by connection: connection 2's key 1 comes before
    // connection 1's keys 2 and 3.
    EXPECT_EQ(Recipients(frames), (Pairs{{2, 1}, {1, 2}, {1, 3}}));
    for (auto const& f : frames) {
        EXPECT_EQ(f.type(), Tamrix::Api::FRAME_TYPE_NOTIFICATION);
        EXPECT_EQ(f.serviceId(), 4080u);
        EXPECT_EQ(f.functionId(), 6u);
        EXPECT_EQ(f.errorCode(), 0u);
        EXPECT_EQ(f.payload(), note.SerializeAsString());
    }
    Tamrix::Api::Test::SomethingChanged changed;
    stub.NotifySomethingChangeTopic(changed);
    frames = h.Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].functionId(), 31u);  // the subscription's id, not the trigger's
    // The notification's message id is the subscription's key, 4.
    EXPECT_EQ(frames[0].messageId(), 4u);

    // Another connection's key is not ours to cancel, with either unsubscribe function.
    EXPECT_EQ(Unsubscribe(h, 30, 1, 1).subCode(), 11u);
    // The refusal of key 1 holds for the alias at function 7 as well.
    EXPECT_EQ(Unsubscribe(h, 7, 1, 1).subCode(), 11u);
    // The alias finds keys of any topic.
    Sent alias = Unsubscribe(h, 7, 4, 1);
    // Key 4 belongs to SomethingChangeTopic, yet the TestNotif alias ends it.
    EXPECT_EQ(alias.errorCode(), 0u);
    EXPECT_TRUE(alias.payload().empty());
    EXPECT_FALSE(stub.IsThereSomethingChangeTopicSubscribedNotif());
    // Key 2 belongs to connection 1, so it ends; a second request for it finds nothing.
    EXPECT_EQ(Unsubscribe(h, 30, 2, 1).errorCode(), 0u);
    Sent again = Unsubscribe(h, 30, 2, 1);
    EXPECT_EQ(again.errorCode(), 1u);
    EXPECT_EQ(again.subCode(), 11u);

    stub.NotifyTestNotif(note);
    // Keys 1 and 3 still receive after key 2 ended.
    EXPECT_EQ(Recipients(h.Take()), (Pairs{{2, 1}, {1, 3}}));

    // Removing connection 1's session ends its remaining key 3.
    h.router.RemoveSessionInfo(StubHarness::Connection(1));
    stub.NotifyTestNotif(note);
    EXPECT_EQ(Recipients(h.Take()), (Pairs{{2, 1}}));
    h.router.RemoveSessionInfo(StubHarness::Connection(2));
    // With connection 2 gone too, the topic has no subscriber left.
    EXPECT_FALSE(stub.IsThereTestNotifSubscribedNotif());
    EXPECT_TRUE(h.errors.empty());
}

TEST(ServerStubs, ASessionThatClosesEndsItsSubscriptionsAsAClosedConnectionDoes) {
    StubHarness h;
    TestServer stub(true);
    stub.Init(&h.router);
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    // Keys 1 and 2 belong to connection 1, key 3 to connection 2; these requests also make the
    // router know both connections, which Open needs.
    EXPECT_EQ(Subscribe(h, 6, 1), 1u);
    EXPECT_EQ(Subscribe(h, 31, 1), 2u);
    EXPECT_EQ(Subscribe(h, 6, 2), 3u);
    h.Open(1);
    h.Open(2);

    // Connection 1 closes its session (as a CloseSession handler does) and stays connected.
    ZoApiRouter::tSessionInfo closing = h.router.GetConnectionsMap().at(1);
    // Marking the session closed through UpdateUserSessionInfo ends connection 1's keys 1 and 2 in
    // both topics.
    closing.sessionOpened = false;
    h.router.UpdateUserSessionInfo(closing);

    Tamrix::Api::Test::TestNotification note;
    stub.NotifyTestNotif(note);
    EXPECT_EQ(Recipients(h.Take()), (Pairs{{2, 3}}));
    EXPECT_FALSE(stub.IsThereSomethingChangeTopicSubscribedNotif());
    // Nothing is left to cancel; a session opened again subscribes afresh.
    EXPECT_EQ(Unsubscribe(h, 30, 1, 1).subCode(), 11u);
    // The session is opened again before subscribing; the counter goes on at 4 rather than reusing
    // 1 or 2.
    h.Open(1);
    EXPECT_EQ(Subscribe(h, 6, 1), 4u);
    stub.NotifyTestNotif(note);
    // Key order again: connection 2's key 3, then connection 1's key 4.
    EXPECT_EQ(Recipients(h.Take()), (Pairs{{2, 3}, {1, 4}}));
    EXPECT_TRUE(h.errors.empty());
}

TEST(ServerStubs, AfterTheCounterWrapsANewSubscriptionNeverTakesALiveKey) {
    StubHarness h;
    TestServer stub(true);
    stub.Init(&h.router);
    EXPECT_EQ(Subscribe(h, 6, 1), 1u);  // key 1 stays live
    // Each call takes one identifier from the router's counter, so the loop spends ids until the
    // counter returns 65536; the next subscription would get 65537.
    while (h.router.GetNextNotificationId() < 65536) {
    }
    // 65537 would reuse key 1: the stub skips it.
    uint32_t const id = Subscribe(h, 31, 2);
    // 65537 & 0xFFFF is 1, the live key, so the stub moves on to 65538, whose key is 2.
    EXPECT_EQ(id, 65538u);
    Tamrix::Api::Test::SomethingChanged changed;
    stub.NotifySomethingChangeTopic(changed);
    auto frames = h.Take();
    ASSERT_EQ(frames.size(), 1u);
    // Notifications carry only the identifier's low 16 bits as message id: 65538 gives 2.
    EXPECT_EQ(frames[0].messageId(), id & 0xFFFF);
    EXPECT_EQ(frames[0].connectionId, 2u);
    // The whole identifier 65538 unsubscribes, leaving key 1's TestNotif subscription in place.
    EXPECT_EQ(Unsubscribe(h, 30, id, 2).errorCode(), 0u);
    EXPECT_TRUE(stub.IsThereTestNotifSubscribedNotif());  // key 1 untouched
}

// A subscription is named by its whole identifier: once the router's counter passed 65,535, a
// handle that ended names nothing, even when a live subscription of the same connection took its
// key. Its Unsubscribe is refused 1/11 and the live one keeps its notifications, whichever topic
// it is in and whichever unsubscribe function is asked.
TEST(ServerStubs, ASpentHandleNeverEndsTheLiveSubscriptionThatSharesItsKey) {
    // One run of the scenario: which topic the new subscription joins and which unsubscribe
    // function is asked for both handles.
    struct Case {
        char const* name;
        unsigned liveTopic;    // the function id the new subscription is made with
        unsigned unsubscribe;  // Unsubscribe (30) or its alias (7)
    };
    for (Case const c : {Case{"one topic", 6, 30}, Case{"two topics", 31, 7}}) {
        SCOPED_TRACE(c.name);
        StubHarness h;
        TestServer stub(true);
        stub.Init(&h.router);
        // Key 1 is taken and released at once, so it is free when the counter wraps.
        uint32_t const spent = Subscribe(h, 6, 1);
        ASSERT_EQ(spent, 1u);
        ASSERT_EQ(Unsubscribe(h, c.unsubscribe, spent, 1).errorCode(), 0u);
        while (h.router.GetNextNotificationId() < 65536) {
        }
        uint32_t const live = Subscribe(h, c.liveTopic, 1);
        // 65537 & 0xFFFF is 1, so the new subscription takes the freed key 1.
        ASSERT_EQ(live, 65537u);  // key 1 was free again

        // The spent handle 1 names the same key and the same connection, yet is refused, since the
        // full identifier 1 differs from 65537.
        Sent const refused = Unsubscribe(h, c.unsubscribe, spent, 1);
        EXPECT_EQ(refused.errorCode(), 1u);
        EXPECT_EQ(refused.subCode(), 11u);
        EXPECT_EQ(ParseError(refused.payload()).sub_error_code(),
                  Tamrix::Api::UNREGISTERED_NOTIFICATION_RECEIVED);

        Tamrix::Api::Test::TestNotification note;
        stub.NotifyTestNotif(note);
        Tamrix::Api::Test::SomethingChanged changed;
        stub.NotifySomethingChangeTopic(changed);
        auto const frames = h.Take();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].functionId(), c.liveTopic);
        // Message id 1 is the low 16 bits of 65537.
        EXPECT_EQ(frames[0].messageId(), 1u);
        EXPECT_EQ(frames[0].connectionId, 1u);

        // The live handle still ends its own subscription.
        EXPECT_EQ(Unsubscribe(h, c.unsubscribe, live, 1).errorCode(), 0u);
        // Neither topic has a subscriber after the live handle ended its subscription.
        EXPECT_FALSE(stub.IsThereTestNotifSubscribedNotif());
        EXPECT_FALSE(stub.IsThereSomethingChangeTopicSubscribedNotif());
        EXPECT_TRUE(h.errors.empty());
    }
}

TEST(ServerStubs, WhenEveryKeyIsLiveASubscriptionIsRefusedInsteadOfTakingOne) {
    StubHarness h;
    TestServer stub(true);
    stub.Init(&h.router);
    // Raising the per-connection limit makes running out of keys, not the limit, the cause of the
    // refusal.
    stub.SetMaxSubscriptionsPerConnection(0x20000);  // one connection may take every key here
    ZoApiRouter::tSessionInfo session;
    session.connection = StubHarness::Connection(1);
    // Calls the subscription callback directly, bypassing frames, 65,536 times, each taking a
    // distinct key; the next subscription then finds no free key.
    for (unsigned i = 0; i <= 0xFFFF; ++i) {
        std::string payload;
        ASSERT_EQ(stub.cbOnNotificationSomethingChangeTopic(session, &payload).error.error_code(),
                  0);
    }
    std::string payload;
    // The refusal appears in both the returned status and the serialized error written to the
    // payload.
    ReturnStatus const full = stub.cbOnNotificationTestNotif(session, &payload);
    EXPECT_EQ(full.error.error_code(), Tamrix::Api::ERROR_PROTOCOL_SERVER);
    EXPECT_EQ(full.error.sub_error_code(), Tamrix::Api::NO_MORE_STORAGE_SPACE);
    EXPECT_EQ(ParseError(payload).sub_error_code(), Tamrix::Api::NO_MORE_STORAGE_SPACE);
    // The refused subscription registered nothing in the other topic.
    EXPECT_FALSE(stub.IsThereTestNotifSubscribedNotif());
}

TEST(ServerStubs, AConnectionAtItsSubscriptionLimitIsRefusedAndOthersAreNot) {
    StubHarness h;
    TestServer stub(true);
    stub.Init(&h.router);
    // At most three live subscriptions per connection, counted over both topics together.
    stub.SetMaxSubscriptionsPerConnection(3);
    // Both topics count towards one limit per connection.
    EXPECT_EQ(Subscribe(h, 6, 1), 1u);
    EXPECT_EQ(Subscribe(h, 31, 1), 2u);
    EXPECT_EQ(Subscribe(h, 6, 1), 3u);
    // The fourth from connection 1 is refused 1/20 with NO_MORE_STORAGE_SPACE.
    Sent const refused = h.Answer(4080, 31, {}, 1);
    EXPECT_EQ(refused.errorCode(), 1u);
    EXPECT_EQ(refused.subCode(), 20u);
    EXPECT_EQ(ParseError(refused.payload()).sub_error_code(), Tamrix::Api::NO_MORE_STORAGE_SPACE);

    // Connection 2 gets key 4: the refused attempt did not consume an identifier.
    EXPECT_EQ(Subscribe(h, 6, 2), 4u);  // another connection is not affected

    // Nothing held was touched: the three still receive.
    Tamrix::Api::Test::TestNotification note;
    stub.NotifyTestNotif(note);
    // Connection 1's key 2 is in the other topic, so TestNotif reaches keys 1 and 3 of connection
    // 1 and key 4 of connection 2.
    EXPECT_EQ(Recipients(h.Take()),
              (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {1, 3}, {2, 4}}));

    // An ended subscription gives its place back; so does the end of the session.
    EXPECT_EQ(Unsubscribe(h, 30, 2, 1).errorCode(), 0u);
    // Ending key 2 freed a place, taken by key 5; with keys 1, 3 and 5, connection 1 is at its
    // limit again.
    EXPECT_EQ(Subscribe(h, 31, 1), 5u);
    // At the limit again, connection 1 is refused 1/20 on the other topic too.
    EXPECT_EQ(h.Answer(4080, 6, {}, 1).subCode(), 20u);
    h.router.RemoveSessionInfo(StubHarness::Connection(1));
    // Removing the session freed all three places, so key 6 succeeds.
    EXPECT_EQ(Subscribe(h, 6, 1), 6u);
}

// A stub written by hand, as a program may write one: two topics and Unsubscribe on top of
// ZoServiceStub, its topic maps listed in a `Maps` (a C array, or the std::array a generated stub
// writes).
template <class Maps>
class HandWrittenStub : public ZoApiService {
public:
    // Requests must be addressed to this id, as the test below does with 70.
    static constexpr int kServiceId = 70;

    HandWrittenStub() : ZoApiService(true) {}

    // Functions 1 and 2 subscribe to the first and second topic, and function 3 unsubscribes from
    // whichever topic holds the key.
    void Init(ZoApiRouter* r) {
        ZoApiService::Init(r, kServiceId);
        RegisterFunction(1, [this](ZoApiRouter::tSessionInfo const& s, std::string* payload) {
            return Subscribe(s, payload, first);
        });
        RegisterFunction(2, [this](ZoApiRouter::tSessionInfo const& s, std::string* payload) {
            return Subscribe(s, payload, second);
        });
        RegisterFunction(3, [this](ZoApiRouter::tSessionInfo const& s, std::string* payload) {
            // Decode parses the payload into a NotificationHandle and calls the member; a payload
            // that does not parse is answered as an error.
            return ZoServiceStub::Decode(this, &HandWrittenStub::Unsubscribe, s, payload);
        });
    }

    // Given every topic map, so a key is found and ended in whichever topic holds it.
    Tamrix::Api::Error Unsubscribe(ZoApiRouter::tSessionInfo const& s, NotificationHandle* handle,
                                   Tamrix::Api::Common::Empty*) {
        return ZoServiceStub::Unsubscribe(subscriptionLimit, s, *handle, maps);
    }

    ZoSubscriptionMap first;
    ZoSubscriptionMap second;
    // Lists both topic maps, for Subscribe and Unsubscribe to search them together.
    Maps maps = {&first, &second};

private:
    // Subscribes with default options; passing maps lets the new key be checked against every
    // topic, not just the one joined.
    ReturnStatus Subscribe(ZoApiRouter::tSessionInfo const& s, std::string* payload,
                           ZoSubscriptionMap& topic) {
        Tamrix::Api::Common::NotificationOptions request;
        return ZoServiceStub::Subscribe(router, subscriptionLimit, s, &request, payload, topic,
                                        maps);
    }
};

template <class Maps>
class HandWrittenStubs : public ::testing::Test {};
using MapLists = ::testing::Types<ZoSubscriptionMap* [2], ZoSubscriptionMap* const[2],
                                  std::array<ZoSubscriptionMap*, 2>>;
// Runs the same test with a plain array, a const array and a std::array of map pointers, the forms
// ZoServiceStub has to accept.
TYPED_TEST_SUITE(HandWrittenStubs, MapLists);

TYPED_TEST(HandWrittenStubs, KeepTheirKeysUniqueOverEveryListedTopic) {
    StubHarness h;
    HandWrittenStub<TypeParam> stub;
    stub.Init(&h.router);
    // Subscribes from the default connection 1.
    auto const subscribe = [&](unsigned fid) {
        NotificationHandle handle;
        EXPECT_TRUE(handle.ParseFromString(h.Answer(70, fid).payload()));
        return handle.identifier();
    };
    auto const unsubscribe = [&](uint32_t identifier, uint32_t connection) {
        NotificationHandle handle;
        handle.set_identifier(identifier);
        return h.Answer(70, 3, handle.SerializeAsString(), connection);
    };
    uint32_t const a = subscribe(1);
    uint32_t const b = subscribe(2);
    // Keys taken in different topics differ in their low 16 bits, because every listed map is
    // checked.
    EXPECT_NE(a & 0xFFFF, b & 0xFFFF);
    // Key b was taken by connection 1, so connection 2 is refused 1/11.
    EXPECT_EQ(unsubscribe(b, 2).subCode(), 11u);  // not that connection's
    EXPECT_EQ(unsubscribe(b, 1).errorCode(), 0u);
    // Only the second topic's subscription ended; the first still holds its entry.
    EXPECT_EQ(stub.first.size(), 1u);
    EXPECT_TRUE(stub.second.empty());
}

}  // namespace

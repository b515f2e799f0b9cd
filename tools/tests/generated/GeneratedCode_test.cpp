// Server stubs and clients that protoc-gen-tamrix wrote during the build from the schemas beside
// this file, compiled in translation units of their own and linked into this program: schemas
// without package (Sensor, Lamp), a service whose messages share a name across packages (Mover),
// a message named by a C++ keyword, two services in one file (Plant: Feeder, Valve), a file
// name with dots (pump.v2), rpcs named like what the generated code names itself (Table), a
// schema without package that declares names the server library uses for its own (Link), and
// schemas of which one part is generated, beside names only the other part declares (Grid: the
// client; Fan: the server stub), and a service without rpcs (Idle). Every generated file is
// compiled with -Wpedantic too. That the
// program builds is half of the test; the cases run each side on a fake router client, on a router,
// or straight through the stub's decoders.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ClockClient.h"
#include "FeederClient.h"
#include "GridClient.h"
#include "IdleClient.h"
#include "LampClient.h"
#include "LinkClient.h"
#include "MoverClient.h"
#include "PumpClient.h"
#include "SensorClient.h"
#include "TableClient.h"
#include "ValveClient.h"
#include "api/client/services/testing/ClientRows.h"
#include "api/client/services/testing/FakeRouterClient.h"
#include "api/server/services/ClockServerRpc.h"
#include "api/server/services/FanServerRpc.h"
#include "api/server/services/FeederServerRpc.h"
#include "api/server/services/IdleServerRpc.h"
#include "api/server/services/LampServerRpc.h"
#include "api/server/services/LinkServerRpc.h"
#include "api/server/services/MoverServerRpc.h"
#include "api/server/services/PumpServerRpc.h"
#include "api/server/services/SensorServerRpc.h"
#include "api/server/services/TableServerRpc.h"
#include "api/server/services/ValveServerRpc.h"
#include "api/server/services/tests/StubHarness.h"

namespace {

using Tamrix::Api::RouterClientSendOptions;
using Tamrix::Api::Common::NotificationHandle;
using Tamrix::Api::Common::NotificationOptions;
using Tamrix::Api::Testing::ClientTable;
using Tamrix::Api::Testing::FakeRouterClient;
using Tamrix::Api::Testing::NotificationFrame;

// Each message type names exactly what the schema's rpc names: .Arm.Pose is ::Arm::Pose, also
// inside namespace Acme::Arm, which holds a Pose of its own.
static_assert(std::is_same_v<decltype(std::declval<Acme::Arm::MoverClient&>().Where(
                                 0u, RouterClientSendOptions())),
                             ::Arm::Pose>);
static_assert(std::is_same_v<decltype(std::declval<Acme::Arm::MoverClient&>().Label(
                                 ::Arm::Pose(), 0u, RouterClientSendOptions())),
                             ::Acme::Arm::Pose>);
static_assert(std::is_same_v<decltype(std::declval<Acme::Arm::MoverClient&>().Make(
                                 ::Acme::Arm::new_(), 0u, RouterClientSendOptions())),
                             ::Acme::Arm::new_>);
static_assert(std::is_same_v<decltype(std::declval<SensorClient&>().Read(
                                 SensorQuery(), 0u, RouterClientSendOptions())),
                             SensorReading>);

// A device's side of Mover: overriding fails to compile unless the stub declares the handlers
// with the types the rpcs name.
class Mover : public MoverServer {
public:
    Mover() : MoverServer(true) {}
    Tamrix::Api::Error Where(ZoApiRouter::tSessionInfo const&, Tamrix::Api::Common::Empty*,
                             ::Arm::Pose* response) override {
        response->set_x(1.5);
        response->set_y(-2.0);
        return {};
    }
    Tamrix::Api::Error Label(ZoApiRouter::tSessionInfo const&, ::Arm::Pose* request,
                             ::Acme::Arm::Pose* response) override {
        response->set_label("at " + std::to_string(static_cast<int>(request->x())));
        return {};
    }
};

// Well-known types keep protobuf's own names; a nested message is named as protoc names it.
static_assert(std::is_same_v<decltype(std::declval<Acme::Clock::ClockClient&>().Now(
                                 google::protobuf::Empty(), 0u, RouterClientSendOptions())),
                             google::protobuf::Timestamp>);
static_assert(std::is_same_v<decltype(std::declval<Acme::Clock::ClockClient&>().Step(
                                 Acme::Clock::Outer_Inner(), 0u, RouterClientSendOptions())),
                             Acme::Clock::Outer>);
static_assert(ClockServer::kServiceId == 4095);

class Lamp : public LampServer {
public:
    Lamp() : LampServer(true) {}
    Tamrix::Api::Error Level(ZoApiRouter::tSessionInfo const&, ::Level* request,
                             ::Level* response) override {
        response->set_percent(request->percent() / 2);
        return {};
    }
};

TEST(GeneratedCode, ClientsWithoutPackageLiveInTheGlobalNamespaceAndCallTheirUids) {
    FakeRouterClient router;
    SensorClient sensor(&router);  // defined in SensorClient.cc, another translation unit
    LampClient lamp(&router);
    EXPECT_EQ(router.registeredServices(), (std::vector<uint32_t>{33, 35}));

    SensorReading reading;
    reading.set_channel(3);
    reading.set_value(2.5);
    router.answerPayload(reading.SerializeAsString());
    SensorQuery query;
    query.set_channel(3);
    SensorReading const got = sensor.Read(query, 7, RouterClientSendOptions());
    EXPECT_EQ(got.value(), 2.5);
    EXPECT_EQ(router.lastRequest().functionUid, 0x210001u);  // id 33, position 1
    EXPECT_EQ(router.lastRequest().payload, query.SerializeAsString());
    EXPECT_EQ(router.lastRequest().deviceId, 7u);

    router.answerPayload("");
    sensor.Reset(0, RouterClientSendOptions());
    EXPECT_EQ(router.lastRequest().functionUid, 0x210002u);
    lamp.Off(0, RouterClientSendOptions());
    EXPECT_EQ(router.lastRequest().functionUid, 0x230003u);
    EXPECT_TRUE(SensorClient::none.empty());
    EXPECT_TRUE(LampClient::none.empty());
}

TEST(GeneratedCode, ClientOfAcmeArmParsesThePoseOfPackageArm) {
    FakeRouterClient router;
    Acme::Arm::MoverClient mover(&router);
    ::Arm::Pose pose;
    pose.set_x(4.0);
    pose.set_y(5.0);
    router.answerPayload(pose.SerializeAsString());
    ::Arm::Pose const got = mover.Where(0, RouterClientSendOptions());
    EXPECT_EQ(got.x(), 4.0);
    EXPECT_EQ(got.y(), 5.0);
    EXPECT_EQ(router.lastRequest().functionUid, 0x220001u);

    ::Acme::Arm::new_ made;
    made.set_count(9);
    router.answerPayload(made.SerializeAsString());
    EXPECT_EQ(mover.Make(made, 0, RouterClientSendOptions()).count(), 9u);
}

TEST(GeneratedCode, ServerStubsDecodeIntoTheTypesTheRpcsName) {
    ZoApiRouter::tSessionInfo session;
    Mover mover;
    std::string payload;
    ASSERT_EQ(mover.cbWhere(session, &payload).error.error_code(), 0u);
    ::Arm::Pose where;
    ASSERT_TRUE(where.ParseFromString(payload));
    EXPECT_EQ(where.x(), 1.5);
    EXPECT_EQ(where.y(), -2.0);

    ::Arm::Pose at;
    at.set_x(3.0);
    payload = at.SerializeAsString();
    ASSERT_EQ(mover.cbLabel(session, &payload).error.error_code(), 0u);
    ::Acme::Arm::Pose label;
    ASSERT_TRUE(label.ParseFromString(payload));
    EXPECT_EQ(label.label(), "at 3");

    Lamp lamp;
    ::Level level;
    level.set_percent(80);
    payload = level.SerializeAsString();
    ASSERT_EQ(lamp.cbLevel(session, &payload).error.error_code(), 0u);
    ASSERT_TRUE(level.ParseFromString(payload));
    EXPECT_EQ(level.percent(), 40u);

    // Not overridden: the default answer, from a stub whose schema has neither package nor ids.
    SensorServer sensor(true);
    payload.clear();
    EXPECT_NE(sensor.cbRead(session, &payload).error.error_code(), 0u);
    ASSERT_EQ(SensorServer::FunctionTable().size(), 2u);
    EXPECT_EQ(SensorServer::FunctionTable()[1].functionId, 2u);
    EXPECT_EQ(SensorServer::kServiceId, 33);
}

// Every form of every method of the clients of Plant.proto and pump.v2.proto: uid, payload,
// answer and time-out text, with and without request.
TEST(GeneratedCode, ClientsOfAFileOfTwoServicesAndOfADottedFileCallTheirRows) {
    {
        using Client = Acme::Plant::FeederClient;
        ClientTable<Client> table("FeederClient", 40);
        METHOD(Feed, 1, Acme::Plant::Flow, Acme::Plant::Flow);
        METHOD(Hold, 2, Acme::Plant::Flow, NONE);
        EXPECT_EQ(table.sentUids(), table.expectedUids);
    }
    {
        using Client = Acme::Plant::ValveClient;
        ClientTable<Client> table("ValveClient", 41);
        METHOD(Open, 1, NONE, Acme::Plant::Flow);
        METHOD(Close, 2, NONE, NONE);
        TOPIC(OnNotificationFlowTopic, 3, NotificationOptions, Acme::Plant::Flow);
        UNSUBSCRIBE(Unsubscribe, 4);
        EXPECT_EQ(table.sentUids(), table.expectedUids);
    }
    {
        using Client = acme::pump::v2::PumpClient;
        ClientTable<Client> table("PumpClient", 42);  // ids by position
        METHOD(Prime, 1, acme::pump::v2::Stroke, acme::pump::v2::Stroke);
        METHOD(Rate, 2, NONE, Acme::Plant::Flow);
        METHOD(Halt, 3, NONE, NONE);
        EXPECT_EQ(table.sentUids(), table.expectedUids);
    }
    EXPECT_TRUE(Acme::Plant::none.empty());  // one payload for both clients of the namespace
}

// The two clients of one file on one router client: each its own dispatcher, so a notification
// reaches the subscriber of its own service only.
TEST(GeneratedCode, ClientsOfOneFileKeepTheirNotificationsApart) {
    FakeRouterClient router;
    Acme::Plant::FeederClient feeder(&router);
    Acme::Plant::ValveClient valve(&router);
    EXPECT_EQ(router.registeredServices(), (std::vector<uint32_t>{40, 41}));

    NotificationHandle handle;
    handle.set_identifier(12);
    router.answerPayload(handle.SerializeAsString());
    RouterClientSendOptions options;
    options.timeoutMs = 5000;
    auto got = std::make_shared<std::promise<uint32_t>>();
    valve.OnNotificationFlowTopic([got](Acme::Plant::Flow flow) { got->set_value(flow.litres()); },
                                  NotificationOptions(), 0, options);
    EXPECT_EQ(router.lastRequest().functionUid, 0x290003u);

    Acme::Plant::Flow flow;
    flow.set_litres(6);
    // Feeder has no topic: the same message id under its service finds nothing.
    EXPECT_EQ(
        router.notify(40, NotificationFrame(40, 12, flow.SerializeAsString())).sub_error_code(),
        11u);
    EXPECT_EQ(router.notify(41, NotificationFrame(41, 12, flow.SerializeAsString())).error_code(),
              0u);
    auto future = got->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), 6u);
}

class Feeder : public FeederServer {
public:
    Feeder() : FeederServer(true) {}
    Tamrix::Api::Error Feed(ZoApiRouter::tSessionInfo const&, ::Acme::Plant::Flow* request,
                            ::Acme::Plant::Flow* response) override {
        response->set_litres(request->litres() * 2);
        return {};
    }
};

// Both stubs of one file on one router: each answers under its own service id only, and Valve's
// topic publishes under Valve's.
TEST(GeneratedCode, StubsOfOneFileServeTheirOwnServiceIdsOnOneRouter) {
    stub_test::StubHarness h;
    Feeder feeder;
    ValveServer valve(true);
    ASSERT_TRUE(feeder.Init(&h.router));
    ASSERT_TRUE(valve.Init(&h.router));

    Acme::Plant::Flow flow;
    flow.set_litres(4);
    stub_test::Sent fed = h.Answer(40, 1, flow.SerializeAsString());
    EXPECT_EQ(fed.errorCode(), 0u);
    ASSERT_TRUE(flow.ParseFromString(fed.payload()));
    EXPECT_EQ(flow.litres(), 8u);

    stub_test::Sent opened = h.Answer(41, 1);  // not overridden
    EXPECT_EQ(opened.serviceId(), 41u);
    EXPECT_EQ(opened.subCode(), 5u);
    EXPECT_EQ(opened.payload(), stub_test::DefaultAnswerBytes());
    EXPECT_TRUE(h.Answer(40, 3).payload().empty());  // Feeder has no function 3
    EXPECT_EQ(h.Answer(40, 3).subCode(), 5u);

    NotificationHandle handle;
    ASSERT_TRUE(handle.ParseFromString(h.Answer(41, 3, {}, 2).payload()));
    EXPECT_TRUE(valve.IsThereFlowTopicSubscribedNotif());
    valve.NotifyFlowTopic(flow);
    auto frames = h.Take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type(), Tamrix::Api::FRAME_TYPE_NOTIFICATION);
    EXPECT_EQ(frames[0].connectionId, 2u);
    EXPECT_EQ(frames[0].serviceId(), 41u);
    EXPECT_EQ(frames[0].functionId(), 3u);
    EXPECT_EQ(h.Answer(41, 4, handle.SerializeAsString(), 2).errorCode(), 0u);
    EXPECT_FALSE(valve.IsThereFlowTopicSubscribedNotif());
    EXPECT_TRUE(h.errors.empty());
}

class Pump : public PumpServer {
public:
    Pump() : PumpServer(true) {}
    Tamrix::Api::Error Rate(ZoApiRouter::tSessionInfo const&, Tamrix::Api::Common::Empty*,
                            ::Acme::Plant::Flow* response) override {
        response->set_litres(3);
        return {};
    }
};

TEST(GeneratedCode, StubOfADottedFileDecodesIntoTheTypesTheRpcsName) {
    static_assert(PumpServer::kServiceId == 42);
    auto const table = PumpServer::FunctionTable();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[2].functionId, 3u);
    EXPECT_EQ(std::string(table[2].method), "Halt");

    ZoApiRouter::tSessionInfo session;
    Pump pump;
    std::string payload;
    ASSERT_EQ(pump.cbRate(session, &payload).error.error_code(), 0u);
    Acme::Plant::Flow rate;
    ASSERT_TRUE(rate.ParseFromString(payload));
    EXPECT_EQ(rate.litres(), 3u);
    payload = acme::pump::v2::Stroke().SerializeAsString();
    EXPECT_NE(pump.cbPrime(session, &payload).error.error_code(), 0u);  // not overridden
}

class Rows : public TableServer {
public:
    Rows() : TableServer(true) {}
    Tamrix::Api::Error Row(ZoApiRouter::tSessionInfo const&, Acme::Table::RowQuery* request,
                           Acme::Table::RowData* response) override {
        response->set_text("row " + std::to_string(request->index()));
        return {};
    }
};

// Each rpc of Table is a member named like a type, table or namespace that the generated code
// uses inside the stub's and the client's classes: the stub still registers and serves every
// function id, the client still sends each member's own uid, and the message uint16_t of the
// client's namespace leaves getUniqueFctId's parameter a number.
TEST(GeneratedCode, RpcsNamedLikeWhatTheGeneratedCodeUsesAreMembersOfTheirOwn) {
    stub_test::StubHarness h;
    Rows rows;
    ASSERT_TRUE(rows.Init(&h.router));
    auto const functions = TableServer::FunctionTable();
    ASSERT_EQ(functions.size(), 16u);
    EXPECT_EQ(std::string(functions[2].method), "ZoApiRouter");
    Acme::Table::RowQuery query;
    query.set_index(4);
    Acme::Table::RowData data;
    ASSERT_TRUE(data.ParseFromString(h.Answer(36, 1, query.SerializeAsString()).payload()));
    EXPECT_EQ(data.text(), "row 4");
    for (uint32_t id = 2; id <= 14; ++id) EXPECT_EQ(h.Answer(36, id).subCode(), 5u) << id;
    NotificationHandle handle;
    ASSERT_TRUE(handle.ParseFromString(h.Answer(36, 15, {}, 2).payload()));
    EXPECT_TRUE(rows.IsThereRowTopicSubscribedNotif());

    EXPECT_EQ(Acme::Table::TableClient::getUniqueFctId(11), 0x24000Bu);
    using Client = Acme::Table::TableClient;
    ClientTable<Client> table("TableClient", 36);
    METHOD(Row, 1, Acme::Table::RowQuery, Acme::Table::RowData);
    METHOD(kRows, 2, Acme::Table::RowQuery, NONE);
    METHOD(ZoApiRouter, 3, NONE, Acme::Table::RowData);
    METHOD(ZoServiceStub, 5, Acme::Table::RowQuery, Acme::Table::RowData);
    METHOD(uint16_t, 11, Acme::Table::uint16_t, Acme::Table::uint16_t);
    METHOD(std, 13, Acme::Table::RowQuery, Acme::Table::RowData);
    METHOD(stdin, 14, Acme::Table::RowQuery, Acme::Table::RowData);
    TOPIC(OnNotificationRowTopic, 15, NotificationOptions, Acme::Table::RowData);
    EXPECT_EQ(table.sentUids(), table.expectedUids);
}

class Link : public LinkServer {
public:
    Link() : LinkServer(true) {}
    Tamrix::Api::Error Limit(ZoApiRouter::tSessionInfo const& session, ::LogRateLimiter* request,
                             ::ZoSubscriptionLimit* response) override {
        EXPECT_EQ(session.connection.connectionKind,
                  static_cast<uint32_t>(eConnectionKind::CONNECTION_KIND_TCP_CLIENT));
        response->set_held(request->lines() + 1);
        return {};
    }
};

// Link.proto has no package: its enumerators (CONNECTION_TYPE_UNSPECIFIED,
// CONNECTION_KIND_UDP_PEER) and messages (LogRateLimiter, ZoSubscriptionLimit, ISessionQuery) live
// in the global namespace beside the server library the stub includes, and its messages of
// Wire.protodevel come from Wire.pb.h.
TEST(GeneratedCode, AStubWithoutPackageServesBesideTheServerLibrarysOwnNames) {
    static_assert(CONNECTION_KIND_UDP_PEER == ConnectionKind(1));
    static_assert(static_cast<uint32_t>(eConnectionKind::CONNECTION_KIND_UDP_PEER) == 1);
    stub_test::StubHarness h;
    Link link;
    ASSERT_TRUE(link.Init(&h.router));
    ::LogRateLimiter limit;
    limit.set_lines(6);
    ::ZoSubscriptionLimit held;
    ASSERT_TRUE(held.ParseFromString(h.Answer(37, 1, limit.SerializeAsString()).payload()));
    EXPECT_EQ(held.held(), 7u);
    EXPECT_EQ(h.Answer(37, 3).subCode(), 5u);  // Speed: not overridden

    using Client = LinkClient;
    ClientTable<Client> table("LinkClient", 37);
    METHOD(Limit, 1, ::LogRateLimiter, ::ZoSubscriptionLimit);
    METHOD(Query, 2, ::ISessionQuery, NONE);
    METHOD(Speed, 3, ::WireSpeed, ::WireSpeed);
    EXPECT_EQ(table.sentUids(), table.expectedUids);
}

// Grid.proto's enumerator Row and Fan.proto's acme::fan::none meet only the part not generated.
TEST(GeneratedCode, OnePartIsGeneratedBesideNamesOfTheOther) {
    static_assert(::Row == ::Layout(0) && acme::fan::none == acme::fan::Mode(0));
    FakeRouterClient router;
    GridClient grid(&router);
    ::GridCell cell;
    cell.set_layout(::Column);
    router.answerPayload(cell.SerializeAsString());
    EXPECT_EQ(grid.Arrange(cell, 0, RouterClientSendOptions()).layout(), ::Column);
    EXPECT_EQ(router.lastRequest().functionUid, 0x260001u);  // id 38, position 1

    stub_test::StubHarness h;
    FanServer fan(true);
    ASSERT_TRUE(fan.Init(&h.router));
    EXPECT_EQ(h.Answer(39, 1).subCode(), 5u);  // Set: not overridden
}

// A service without rpcs registers itself and answers every function id 1/5.
TEST(GeneratedCode, ServiceWithoutRpcsServesNoFunction) {
    stub_test::StubHarness h;
    IdleServer idle(true);
    ASSERT_TRUE(idle.Init(&h.router));
    EXPECT_TRUE(IdleServer::FunctionTable().empty());
    EXPECT_EQ(h.Answer(44, 1).subCode(), 5u);

    FakeRouterClient router;
    acme::idle::IdleClient client(&router);
    EXPECT_EQ(acme::idle::IdleClient::kServiceId, 44u);
}

}  // namespace

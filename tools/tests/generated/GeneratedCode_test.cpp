// Server stubs and clients that protoc-gen-tamrix wrote during the build from the schemas beside
// this file, compiled in translation units of their own and linked into this program: schemas
// without package (Sensor, Lamp), a service whose messages share a name across packages (Mover),
// a message named by a C++ keyword, two services in one file (Plant: Feeder, Valve) and a file
// name with dots (pump.v2). That the program builds is half of the test; the cases run each side
// on a fake router client, on a router, or straight through the stub's decoders.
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
#include "LampClient.h"
#include "MoverClient.h"
#include "PumpClient.h"
#include "SensorClient.h"
#include "ValveClient.h"
#include "api/client/services/testing/ClientRows.h"
#include "api/client/services/testing/FakeRouterClient.h"
#include "api/server/services/ClockServerRpc.h"
#include "api/server/services/FeederServerRpc.h"
#include "api/server/services/LampServerRpc.h"
#include "api/server/services/MoverServerRpc.h"
#include "api/server/services/PumpServerRpc.h"
#include "api/server/services/SensorServerRpc.h"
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

}  // namespace

// Server stubs and clients that protoc-gen-tamrix wrote during the build from the schemas beside
// this file, compiled in translation units of their own and linked into this program: schemas
// without package (Sensor, Lamp), a service whose messages share a name across packages (Mover)
// and a message named by a C++ keyword. That the program builds is half of the test; the cases
// run each side on a fake router client or straight through the stub's decoders.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

#include "LampClient.h"
#include "MoverClient.h"
#include "SensorClient.h"
#include "api/client/services/testing/FakeRouterClient.h"
#include "api/server/services/LampServerRpc.h"
#include "api/server/services/MoverServerRpc.h"
#include "api/server/services/SensorServerRpc.h"

namespace {

using Tamrix::Api::RouterClientSendOptions;
using Tamrix::Api::Testing::FakeRouterClient;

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

}  // namespace

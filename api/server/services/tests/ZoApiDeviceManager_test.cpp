// The DeviceManager service answering from the router bridge's device table.
#include "api/server/services/ZoApiDeviceManager.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "api/client/IRouterClient.h"
#include "api/server/services/tests/StubHarness.h"
#include "schemas/DeviceManagerMessage.pb.h"

using namespace Tamrix::Api;

namespace {

// Only its address matters: the service never calls a sub-device.
class IdleRouterClient : public IRouterClient {
public:
    void registerBridgedFrameCallback(std::function<void(Frame&)>) override {}
    void registerNotificationCallback(uint32_t, std::function<Error(Frame&)>) override {}
    std::future<Frame> send(std::string const&, uint32_t, uint32_t, uint32_t,
                            RouterClientSendOptions const&) override {
        return {};
    }
    Error sendWithCallback(std::string const&, uint32_t, uint32_t, uint32_t,
                           std::function<void(Frame const&)>) override {
        return {};
    }
    Error sendBridgedFrame(Frame const&) override { return {}; }
};

BridgingInfo Device(uint8_t id, int32_t type, uint8_t order, IRouterClient* client) {
    BridgingInfo info;
    info.deviceId = id;
    info.deviceType = type;
    info.deviceOrder = order;
    info.deviceName = "device " + std::to_string(id);
    info.routerClient = client;
    return info;
}

// device id -> (type, order)
using Listed = std::map<uint32_t, std::tuple<uint32_t, uint32_t>>;

class DeviceManagerTest : public ::testing::Test {
protected:
    DeviceManagerTest()
        : bridge(&harness.router, Device(0, 7, 0, nullptr)), service(&bridge, true) {
        service.Init(&harness.router);
    }

    Listed ReadAllDevices() {
        stub_test::Sent const answer = harness.Answer(23, 1);
        EXPECT_EQ(answer.type(), FRAME_TYPE_RESPONSE);
        EXPECT_EQ(answer.errorCode(), 0u);
        EXPECT_EQ(answer.subCode(), 0u);
        DeviceManager::DeviceHandles handles;
        EXPECT_TRUE(handles.ParseFromString(answer.payload()));
        Listed listed;
        for (auto const& h : handles.device_handles()) {
            EXPECT_EQ(listed.count(h.device_id()), 0u) << "device listed twice";
            listed[h.device_id()] = std::make_tuple(h.device_type(), h.device_order());
        }
        EXPECT_EQ(static_cast<size_t>(handles.device_handles_size()), listed.size());
        return listed;
    }

    stub_test::StubHarness harness;
    RouterBridge bridge;
    ZoApiDeviceManager service;
    IdleRouterClient five, six;
};

TEST_F(DeviceManagerTest, MainDeviceAlone) {
    EXPECT_EQ(ReadAllDevices(), (Listed{{0, std::make_tuple(7u, 0u)}}));
}

TEST_F(DeviceManagerTest, ListsEveryRegisteredSubDevice) {
    bridge.RegisterClientBridgingInfo(Device(5, 2, 1, &five));
    bridge.RegisterClientBridgingInfo(Device(6, 3, 2, &six));
    EXPECT_EQ(ReadAllDevices(), (Listed{{0, std::make_tuple(7u, 0u)},
                                        {5, std::make_tuple(2u, 1u)},
                                        {6, std::make_tuple(3u, 2u)}}));
    bridge.UnregisterClientBridgingInfo(5);
    EXPECT_EQ(ReadAllDevices(),
              (Listed{{0, std::make_tuple(7u, 0u)}, {6, std::make_tuple(3u, 2u)}}));
}

TEST_F(DeviceManagerTest, OtherFunctionIdsAreUnsupported) {
    stub_test::Sent const answer = harness.Answer(23, 2);
    EXPECT_EQ(answer.errorCode(), 1u);
    EXPECT_EQ(answer.subCode(), 5u);
    EXPECT_TRUE(answer.payload().empty());
}

TEST(DeviceManagerServerTest, StubWithoutOverrideAnswersUnsupportedMethod) {
    stub_test::StubHarness harness;
    DeviceManagerServer stub(true);
    stub.Init(&harness.router);
    stub_test::Sent const answer = harness.Answer(23, 1);
    EXPECT_EQ(answer.errorCode(), 1u);
    EXPECT_EQ(answer.subCode(), 5u);
    EXPECT_EQ(answer.payload(), stub_test::DefaultAnswerBytes());
}

TEST(DeviceManagerServerTest, WithoutInitServiceTwentyThreeIsNotRegistered) {
    stub_test::StubHarness harness;
    RouterBridge bridge(&harness.router, Device(0, 7, 0, nullptr));
    ZoApiDeviceManager service(&bridge, true);
    stub_test::Sent const answer = harness.Answer(23, 1);
    EXPECT_EQ(answer.errorCode(), 1u);
    EXPECT_EQ(answer.subCode(), static_cast<uint32_t>(UNSUPPORTED_SERVICE));
}

}  // namespace

// BaseClient subscriptions against the device demo over loopback TCP, where a subscription's
// identity is easiest to lose: a main device and a bridged sub-device that count their
// subscriptions apart, and sessions closed and opened again on one connection after the
// device's counter passed 65,535.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/base/BaseClient.h"
#include "api/common/ZDetailedException.h"
#include "examples/device_demo/DemoArm.h"
#include "examples/device_demo/DeviceDemo.h"
#include "examples/tests/ArmStates.h"
#include "examples/tests/DeviceDemoThread.h"
#include "schemas/Session.pb.h"

namespace {

using namespace Tamrix::Api;
using Tamrix::Api::Base::BaseClient;

constexpr uint32_t kCreateSession = 0x10001;
constexpr uint32_t kCloseSession = 0x10002;
constexpr uint32_t kArmFault = DemoArmService::kArmFault;
constexpr uint32_t kArmReady = DemoArmService::kArmReady;

DeviceDemo::Options DemoOptions(std::function<std::unique_ptr<BaseServer>()> makeBase = nullptr) {
    DeviceDemo::Options options;
    options.port = 0;
    options.acceptIntervalMs = 10;
    options.makeBaseService = std::move(makeBase);
    return options;
}

void OpenSession(RouterClient& router, uint32_t deviceId, RouterClientSendOptions const& options) {
    Session::CreateSessionInfo session;
    session.set_username("test");
    router.call(session.SerializeAsString(), kCreateSession, options, deviceId);
}

using States = ArmStates;

// Device 0 and a sub-device bridged as device 5 each give their first subscription identifier 1:
// each notification runs only its own device's function, and each Unsubscribe ends only its own.
TEST(BaseClientSubscriptions, AMainDeviceAndASubDeviceSharingAnIdentifierStayApart) {
    DeviceDemoThread sub(DemoOptions());
    DeviceDemo::Options mainOptions = DemoOptions();
    SubDeviceAddress address;
    address.deviceId = 5;
    address.host = "127.0.0.1";
    address.port = sub.port;
    mainOptions.subDevices.push_back(address);
    DeviceDemoThread main(mainOptions);

    RouterClientSendOptions options;
    RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", main.port));
    OpenSession(router, 0, options);
    OpenSession(router, 5, options);
    BaseClient client(&router);

    auto const mainStates = std::make_shared<States>();
    auto const subStates = std::make_shared<States>();
    auto const mainHandle = client.OnNotificationArmStateTopic(
        mainStates->function(), Common::NotificationOptions(), 0, options);
    auto const subHandle = client.OnNotificationArmStateTopic(
        subStates->function(), Common::NotificationOptions(), 5, options);
    ASSERT_EQ(mainHandle.identifier(), 1u);
    ASSERT_EQ(subHandle.identifier(), 1u);  // each device counts its own

    client.ApplyEmergencyStop(0, options);
    client.ApplyEmergencyStop(5, options);
    // An Unsubscribe drops the runs still waiting: let the sub-device's run first.
    ASSERT_TRUE(subStates->waitFor(1));
    client.Unsubscribe(subHandle, 5, options);
    client.ClearFaults(5, options);  // reaches no function any more
    client.ClearFaults(0, options);

    // One delivery thread runs both functions in arrival order: once the main device's last
    // change ran, everything received before it ran too.
    ASSERT_TRUE(mainStates->waitFor(2));
    EXPECT_EQ(mainStates->seen(), (std::vector<uint32_t>{kArmFault, kArmReady}));
    EXPECT_EQ(subStates->seen(), (std::vector<uint32_t>{kArmFault}));
    router.disconnect();
}

// The simulated arm, whose StopSequence moves the router's subscription counter on to the next
// multiple of 65,536: the next subscription then gets key 1 again, when it is free.
class StagingArm : public DemoArmService {
public:
    StagingArm() : DemoArmService(false) {}
    Error StopSequence(Session const&, Empty*, Empty*) override {
        while ((router->GetNextNotificationId() & 0xFFFF) != 0) {
        }
        return Error();
    }
};

// CloseSession ends the session's subscriptions on the device, which may give their keys to
// the next session's: the ended subscription's function never runs again and is released, and
// its spent handle cannot end the live subscription that took its key.
TEST(BaseClientSubscriptions, ASubscriptionThatCloseSessionEndedNeverRunsAgain) {
    DeviceDemoThread device(DemoOptions([] { return std::make_unique<StagingArm>(); }));
    RouterClientSendOptions options;
    RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", device.port));
    OpenSession(router, 0, options);
    BaseClient client(&router);

    auto ended = std::make_shared<States>();
    std::weak_ptr<States> const endedHeld = ended;
    auto const endedHandle = client.OnNotificationArmStateTopic(
        ended->function(), Common::NotificationOptions(), 0, options);
    ASSERT_EQ(endedHandle.identifier(), 1u);
    router.call(std::string(), kCloseSession, options);
    OpenSession(router, 0, options);
    client.StopSequence(0, options);

    auto const live = std::make_shared<States>();
    auto const liveHandle = client.OnNotificationArmStateTopic(
        live->function(), Common::NotificationOptions(), 0, options);
    ASSERT_EQ(liveHandle.identifier(), 65537u);
    try {
        client.Unsubscribe(endedHandle, 0, options);
        ADD_FAILURE() << "a spent handle ended a subscription";
    } catch (ZDetailedException const& e) {
        EXPECT_EQ(e.getErrorRecord().getError().sub_error_code(),
                  UNREGISTERED_NOTIFICATION_RECEIVED);
    }

    client.ApplyEmergencyStop(0, options);
    ASSERT_TRUE(live->waitFor(1));
    EXPECT_EQ(live->seen(), (std::vector<uint32_t>{kArmFault}));
    EXPECT_TRUE(ended->seen().empty());
    ended.reset();
    EXPECT_TRUE(endedHeld.expired());  // the client let the ended function go
    router.disconnect();
}

// A main device with the device demo bridged as sub-device 5, which restarts on its port, and a
// router client with a session on both.
struct RestartingSubDevice {
    RestartingSubDevice()
        : sub(std::make_unique<DeviceDemoThread>(DemoOptions())), main(MainOptions(sub->port)) {
        if (!router.connect("127.0.0.1", main.port)) throw std::runtime_error("no connection");
        OpenSession(router, 0, options);
        OpenSession(router, 5, options);
    }
    ~RestartingSubDevice() { router.disconnect(); }
    static DeviceDemo::Options MainOptions(uint16_t subPort) {
        DeviceDemo::Options options = DemoOptions();
        SubDeviceAddress address;
        address.deviceId = 5;
        address.host = "127.0.0.1";
        address.port = subPort;
        options.subDevices.push_back(address);
        return options;
    }
    // The sub-device stops and starts again on its port; a session on it is opened again.
    void restart() {
        uint16_t const port = sub->port;
        sub.reset();
        DeviceDemo::Options restarted = DemoOptions();
        restarted.port = port;
        sub = std::make_unique<DeviceDemoThread>(restarted);
        OpenSession(router, 5, options);  // the restarted sub-device knows no session of ours
    }

    std::unique_ptr<DeviceDemoThread> sub;
    DeviceDemoThread main;
    RouterClientSendOptions options;
    RouterClient router{std::make_unique<TransportClientTcp>(true), 5000};
};

// A bridged sub-device that restarts counts its subscriptions from 1 again, while the client's
// connection to the main device stays: the subscription made after the restart takes the
// identifier of one made before, whose function must not run for it, and is released then.
TEST(BaseClientSubscriptions, ASubDeviceThatRestartedGivesAnIdentifierAgainToItsNewSubscription) {
    RestartingSubDevice devices;
    RouterClientSendOptions const& options = devices.options;
    BaseClient client(&devices.router);

    auto before = std::make_shared<States>();
    std::weak_ptr<States> const beforeHeld = before;
    ASSERT_EQ(client
                  .OnNotificationArmStateTopic(before->function(), Common::NotificationOptions(), 5,
                                               options)
                  .identifier(),
              1u);
    client.ApplyEmergencyStop(5, options);
    ASSERT_TRUE(before->waitFor(1));

    devices.restart();
    auto after = std::make_shared<States>();
    ASSERT_EQ(client
                  .OnNotificationArmStateTopic(after->function(), Common::NotificationOptions(), 5,
                                               options)
                  .identifier(),
              1u);
    client.ApplyEmergencyStop(5, options);
    ASSERT_TRUE(after->waitFor(1));
    // The main device's own change runs after everything received before it.
    auto const mainStates = std::make_shared<States>();
    client.OnNotificationArmStateTopic(mainStates->function(), Common::NotificationOptions(), 0,
                                       options);
    client.ApplyEmergencyStop(0, options);
    ASSERT_TRUE(mainStates->waitFor(1));
    EXPECT_EQ(before->seen(), (std::vector<uint32_t>{kArmFault}));
    EXPECT_EQ(after->seen(), (std::vector<uint32_t>{kArmFault}));
    before.reset();
    EXPECT_TRUE(beforeHeld.expired());  // the client let the ended function go
}

// The same across two Base clients of one router client: the sub-device's new subscription,
// made through the second client, must not run the first client's function of the subscription
// that had the identifier before the restart. Disabled: each client's dispatcher learns only of
// its own subscriptions, and no frame tells the router client that the sub-device's session
// went with its restart.
TEST(BaseClientSubscriptions, DISABLED_ASubDeviceThatRestartedReachesNoOtherClientsEndedFunction) {
    RestartingSubDevice devices;
    RouterClientSendOptions const& options = devices.options;
    BaseClient first(&devices.router);
    BaseClient second(&devices.router);
    auto before = std::make_shared<States>();
    first.OnNotificationArmStateTopic(before->function(), Common::NotificationOptions(), 5,
                                      options);

    devices.restart();
    auto after = std::make_shared<States>();
    ASSERT_EQ(second
                  .OnNotificationArmStateTopic(after->function(), Common::NotificationOptions(), 5,
                                               options)
                  .identifier(),
              1u);
    second.ApplyEmergencyStop(5, options);
    ASSERT_TRUE(after->waitFor(1));
    auto const mainStates = std::make_shared<States>();
    second.OnNotificationArmStateTopic(mainStates->function(), Common::NotificationOptions(), 0,
                                       options);
    second.ApplyEmergencyStop(0, options);
    ASSERT_TRUE(mainStates->waitFor(1));
    EXPECT_TRUE(before->seen().empty());
}

}  // namespace

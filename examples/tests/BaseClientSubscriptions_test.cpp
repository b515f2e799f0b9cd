// BaseClient subscriptions against the device demo over loopback TCP, where a subscription's
// identity is easiest to lose: a main device and a bridged sub-device that count their
// subscriptions apart, and sessions closed and opened again on one connection after the
// device's counter passed 65,535.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client/RouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "api/client/services/base/BaseClient.h"
#include "api/common/HeaderWords.h"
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

// The options of a main device that bridges device id 5 to the sub-device on `port`.
DeviceDemo::Options Bridging(uint16_t port, DeviceDemo::Options options = DemoOptions()) {
    SubDeviceAddress address;
    address.deviceId = 5;
    address.host = "127.0.0.1";
    address.port = port;
    options.subDevices.push_back(address);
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
    DeviceDemoThread main(Bridging(sub.port));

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
// multiple of 65,536: the next subscription then gets key 1 again, when it is free; and whose
// StopAction holds the device's loop for kBusyMs, so that what is asked meanwhile is answered late.
class StagingArm : public DemoArmService {
public:
    static constexpr int kBusyMs = 400;
    StagingArm() : DemoArmService(false) {}
    Error StopSequence(Session const&, Empty*, Empty*) override {
        while ((router->GetNextNotificationId() & 0xFFFF) != 0) {
        }
        return Error();
    }
    Error StopAction(Session const&, Empty*, Empty*) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyMs));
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

// An Unsubscribe, or a CloseSession, that the client gave up on while the device (or the
// sub-device behind it) was busy: its time-out, or the main device's 2/50 for a sub-device that
// did not answer in time. The device ended the subscription all the same, and after its counter
// passed 65,535 gave the key to a new one: the ended subscription's function must not run.
struct LateEndCase {
    char const* name;
    bool bridged;       // through a sub-device, which the main device gives up on (2/50)
    bool closeSession;  // CloseSession instead of Unsubscribe
};

TEST(BaseClientSubscriptions, AnEndingAnsweredTooLateStillEndsTheFunction) {
    LateEndCase const cases[] = {
        {"Unsubscribe timed out", false, false},
        {"Unsubscribe of a sub-device answered 2/50", true, false},
        {"CloseSession of a sub-device answered 2/50", true, true},
    };
    auto const staging = [] { return std::make_unique<StagingArm>(); };
    for (LateEndCase const& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceDemoThread sub(DemoOptions(staging));
        DeviceDemo::Options mainOptions = Bridging(sub.port, DemoOptions(staging));
        mainOptions.subDeviceSettings.answerTimeoutMs = StagingArm::kBusyMs / 4;
        DeviceDemoThread main(mainOptions);
        uint32_t const device = c.bridged ? 5 : 0;

        RouterClientSendOptions options;
        RouterClientSendOptions hurried;
        hurried.timeoutMs = StagingArm::kBusyMs / 4;
        RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
        ASSERT_TRUE(router.connect("127.0.0.1", main.port));
        OpenSession(router, 0, options);
        if (c.bridged) OpenSession(router, device, options);
        BaseClient client(&router);

        auto ended = std::make_shared<States>();
        auto const endedHandle = client.OnNotificationArmStateTopic(
            ended->function(), Common::NotificationOptions(), device, options);
        ASSERT_EQ(endedHandle.identifier(), 1u);
        client.StopAction_callback(nullptr, device);  // the device is busy for a while
        std::this_thread::sleep_for(std::chrono::milliseconds(StagingArm::kBusyMs / 8));
        RouterClientSendOptions const& ending = c.bridged ? options : hurried;
        if (c.closeSession) {
            EXPECT_THROW(router.call(std::string(), kCloseSession, ending, device),
                         ZDetailedException);
        } else {
            EXPECT_ANY_THROW(client.Unsubscribe(endedHandle, device, ending));
        }
        // Once done with the busy request and the ending, the device serves what follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(StagingArm::kBusyMs));
        if (c.closeSession) OpenSession(router, device, options);
        client.StopSequence(device, options);

        auto const live = std::make_shared<States>();
        auto const liveHandle = client.OnNotificationArmStateTopic(
            live->function(), Common::NotificationOptions(), device, options);
        ASSERT_EQ(liveHandle.identifier(), 65537u);
        client.ApplyEmergencyStop(device, options);
        ASSERT_TRUE(live->waitFor(1));
        // The one delivery thread ran every function of that notification before this point.
        client.ClearFaults(device, options);
        ASSERT_TRUE(live->waitFor(2));
        EXPECT_EQ(live->seen(), (std::vector<uint32_t>{kArmFault, kArmReady}));
        EXPECT_TRUE(ended->seen().empty());
        router.disconnect();
    }
}

// A main device with the device demo bridged as sub-device 5, which restarts on its port, and a
// router client with a session on both.
struct RestartingSubDevice {
    RestartingSubDevice()
        : sub(std::make_unique<DeviceDemoThread>(DemoOptions())), main(Bridging(sub->port)) {
        if (!router.connect("127.0.0.1", main.port)) throw std::runtime_error("no connection");
        OpenSession(router, 0, options);
        OpenSession(router, 5, options);
    }
    ~RestartingSubDevice() { router.disconnect(); }
    // The sub-device stops and starts again on its port; a session on it is opened again (the
    // restarted sub-device knows no session of ours) over a new connection of the main device,
    // which may not have seen the old one go yet and answers the request it sent there 2/50.
    void restart() {
        uint16_t const port = sub->port;
        sub.reset();
        DeviceDemo::Options restarted = DemoOptions();
        restarted.port = port;
        sub = std::make_unique<DeviceDemoThread>(restarted);
        try {
            OpenSession(router, 5, options);
        } catch (ZDetailedException const& e) {
            ASSERT_EQ(e.getErrorRecord().getError().sub_error_code(), DEVICE_DISCONNECTED);
            OpenSession(router, 5, options);
        }
    }

    std::unique_ptr<DeviceDemoThread> sub;
    DeviceDemoThread main;
    RouterClientSendOptions options;
    RouterClient router{std::make_unique<TransportClientTcp>(true), 5000};
};

// A sub-device restarts behind the main device while the client stays connected to the main
// device: the new sub-device counts from 1 again, and its first subscription gets the identifier
// of the one that went with the old sub-device. Only the new subscription's function runs, and
// the old one is released.
TEST(BaseClientSubscriptions, ASubDeviceThatRestartedGivesAnOldIdentifierToTheNewFunctionOnly) {
    RestartingSubDevice devices;
    RouterClientSendOptions const& options = devices.options;
    BaseClient client(&devices.router);
    auto gone = std::make_shared<States>();
    std::weak_ptr<States> const goneHeld = gone;
    ASSERT_EQ(client
                  .OnNotificationArmStateTopic(gone->function(), Common::NotificationOptions(), 5,
                                               options)
                  .identifier(),
              1u);

    devices.restart();
    auto const live = std::make_shared<States>();
    ASSERT_EQ(client
                  .OnNotificationArmStateTopic(live->function(), Common::NotificationOptions(), 5,
                                               options)
                  .identifier(),
              1u);
    client.ApplyEmergencyStop(5, options);
    client.ClearFaults(5, options);
    ASSERT_TRUE(live->waitFor(2));
    EXPECT_EQ(live->seen(), (std::vector<uint32_t>{kArmFault, kArmReady}));
    EXPECT_TRUE(gone->seen().empty());
    gone.reset();
    EXPECT_TRUE(goneHeld.expired());
}

// A sub-device that writes device ids of its choosing into its notifications: the main device's
// own (0) and another sub-device's (9). Main device, sub-device 5 and sub-device 9 each gave
// identifier 1 to one function; every frame sub-device 5 returns reaches its own function only.
class ForgingArm : public DemoArmService {
public:
    static constexpr uint32_t kForged = 77;
    ForgingArm() : DemoArmService(false) {}
    // Stop: the arm-state notification of key 1 under device ids 0 and 9.
    Error Stop(Session const& session, Empty*, Empty*) override {
        Base::ArmStateNotification notification;
        notification.set_active_state(kForged);
        std::string const payload = notification.SerializeAsString();
        for (uint32_t deviceId : {0u, 9u}) {
            Frame frame;
            Header* header = frame.mutable_header();
            header->set_frame_info(
                HeaderWords::ComposeFrameInfo(FRAME_TYPE_NOTIFICATION, deviceId, 0, 0));
            header->set_message_info(HeaderWords::ComposeMessageInfo(session.sessionId, 1));
            header->set_service_info(HeaderWords::ComposeServiceInfo(2, 176));
            header->set_payload_info(HeaderWords::ComposePayloadInfo(payload.size()));
            frame.set_payload(payload);
            router->SendMsgFrame(session, frame, false);
        }
        return Error();
    }
};

TEST(BaseClientSubscriptions, ASubDeviceCannotNotifyUnderAnotherDevicesId) {
    DeviceDemoThread forging(DemoOptions([] { return std::make_unique<ForgingArm>(); }));
    DeviceDemoThread other(DemoOptions());
    DeviceDemo::Options mainOptions = Bridging(forging.port);
    SubDeviceAddress nine;
    nine.deviceId = 9;
    nine.host = "127.0.0.1";
    nine.port = other.port;
    mainOptions.subDevices.push_back(nine);
    DeviceDemoThread main(mainOptions);

    RouterClientSendOptions options;
    RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", main.port));
    BaseClient client(&router);
    std::map<uint32_t, std::shared_ptr<States>> states;
    for (uint32_t device : {0u, 5u, 9u}) {
        OpenSession(router, device, options);
        states[device] = std::make_shared<States>();
        ASSERT_EQ(client
                      .OnNotificationArmStateTopic(states[device]->function(),
                                                   Common::NotificationOptions(), device, options)
                      .identifier(),
                  1u);
    }
    client.Stop(5, options);
    ASSERT_TRUE(states[5]->waitFor(2));
    // Every function that a forged frame could have reached ran once since, and last.
    client.ApplyEmergencyStop(0, options);
    client.ApplyEmergencyStop(9, options);
    ASSERT_TRUE(states[0]->waitFor(1));
    ASSERT_TRUE(states[9]->waitFor(1));
    EXPECT_EQ(states[5]->seen(), (std::vector<uint32_t>{ForgingArm::kForged, ForgingArm::kForged}));
    EXPECT_EQ(states[0]->seen(), (std::vector<uint32_t>{kArmFault}));
    EXPECT_EQ(states[9]->seen(), (std::vector<uint32_t>{kArmFault}));
    router.disconnect();
}

// Two Base clients of one router client, as two parts of an application may hold: the first's
// Unsubscribe goes unanswered in time, and after the wrap the device gives its key to the
// second's subscription. The first client never sees that confirmation, which alone proves its
// subscription ended, so its function still runs for the second's notifications.
// Disabled: the confirmation would have to reach every dispatcher of the service on that router
// client, not only the subscribing client's.
TEST(BaseClientSubscriptions, DISABLED_AnotherClientsSubscriptionNeverReachesAnEndedFunction) {
    DeviceDemoThread device(DemoOptions([] { return std::make_unique<StagingArm>(); }));
    RouterClientSendOptions options;
    RouterClientSendOptions hurried;
    hurried.timeoutMs = StagingArm::kBusyMs / 4;
    RouterClient router(std::make_unique<TransportClientTcp>(true), 5000);
    ASSERT_TRUE(router.connect("127.0.0.1", device.port));
    OpenSession(router, 0, options);
    BaseClient first(&router);
    BaseClient second(&router);

    auto const ended = std::make_shared<States>();
    auto const endedHandle = first.OnNotificationArmStateTopic(
        ended->function(), Common::NotificationOptions(), 0, options);
    first.StopAction_callback(nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(StagingArm::kBusyMs / 8));
    EXPECT_ANY_THROW(first.Unsubscribe(endedHandle, 0, hurried));
    second.StopSequence(0, options);  // served after the busy request and the Unsubscribe
    auto const live = std::make_shared<States>();
    ASSERT_EQ(second
                  .OnNotificationArmStateTopic(live->function(), Common::NotificationOptions(), 0,
                                               options)
                  .identifier(),
              65537u);
    second.ApplyEmergencyStop(0, options);
    second.ClearFaults(0, options);
    ASSERT_TRUE(live->waitFor(2));
    EXPECT_TRUE(ended->seen().empty());
    router.disconnect();
}

}  // namespace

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

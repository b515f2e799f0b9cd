// The configuration clients against their method tables, and what sets them apart: the gaps and
// the two topics of ControlConfig, VisionConfig's topic without unsubscription.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>

#include "api/client/services/config/ActuatorConfigClient.h"
#include "api/client/services/config/ControlConfigClient.h"
#include "api/client/services/config/VisionConfigClient.h"
#include "api/client/services/testing/ClientRows.h"
#include "api/common/ZDetailedException.h"

namespace {

using Tamrix::Api::Error;
using Tamrix::Api::RouterClientSendOptions;
using Tamrix::Api::Common::NotificationHandle;
using Tamrix::Api::Common::NotificationOptions;
using Tamrix::Api::Testing::ClientTable;
using Tamrix::Api::Testing::FakeRouterClient;
using Tamrix::Api::Testing::Marked;
using Tamrix::Api::Testing::NotificationFrame;

// Each row names a client method, its function id within service 10, and its request and response
// types, with NONE marking no type. expectedUids gets one entry per row, which the count of 32
// below checks.
TEST(ActuatorConfigClient, MethodTable) {
    using namespace Tamrix::Api::ActuatorConfig;
    using Client = ActuatorConfigClient;
    ClientTable<Client> table("ActuatorConfigClient", 10);
    METHOD(GetAxisOffsets, 1, NONE, AxisOffsets);
    METHOD(SetAxisOffsets, 2, AxisPosition, NONE);
    METHOD(ReadTorqueCalibration, 3, NONE, TorqueCalibration);
    METHOD(WriteTorqueCalibration, 4, TorqueCalibration, NONE);
    METHOD(SetTorqueOffset, 5, TorqueOffset, NONE);
    METHOD(GetControlMode, 6, NONE, ControlModeInformation);
    METHOD(SetControlMode, 7, ControlModeInformation, NONE);
    METHOD(GetActivatedControlLoop, 8, NONE, ControlLoop);
    METHOD(SetActivatedControlLoop, 9, ControlLoop, NONE);
    METHOD(GetVectorDriveParameters, 10, NONE, VectorDriveParameters);
    METHOD(SetVectorDriveParameters, 11, VectorDriveParameters, NONE);
    METHOD(GetEncoderDerivativeParameters, 12, NONE, EncoderDerivativeParameters);
    METHOD(SetEncoderDerivativeParameters, 13, EncoderDerivativeParameters, NONE);
    METHOD(GetControlLoopParameters, 14, LoopSelection, ControlLoopParameters);
    METHOD(SetControlLoopParameters, 15, ControlLoopParameters, NONE);
    METHOD(StartFrequencyResponse, 16, FrequencyResponse, NONE);
    METHOD(StopFrequencyResponse, 17, NONE, NONE);
    METHOD(StartStepResponse, 18, StepResponse, NONE);
    METHOD(StopStepResponse, 19, NONE, NONE);
    METHOD(StartRampResponse, 20, RampResponse, NONE);
    METHOD(StopRampResponse, 21, NONE, NONE);
    METHOD(SelectCustomData, 22, CustomDataSelection, NONE);
    METHOD(GetSelectedCustomData, 23, NONE, CustomDataSelection);
    METHOD(SetCommandMode, 24, CommandModeInformation, NONE);
    METHOD(ClearFaults, 25, NONE, NONE);
    METHOD(SetServoing, 26, Servoing, NONE);
    METHOD(MoveToPosition, 27, PositionCommand, NONE);
    METHOD(GetCommandMode, 28, NONE, CommandModeInformation);
    METHOD(GetServoing, 29, NONE, Servoing);
    METHOD(GetTorqueOffset, 30, NONE, TorqueOffset);
    METHOD(SetCoggingFeedforwardMode, 31, CoggingFeedforwardModeInformation, NONE);
    METHOD(GetCoggingFeedforwardMode, 32, NONE, CoggingFeedforwardModeInformation);
    // Counting the rows catches a row dropped from the list: ids 1 to 32 with no gap give exactly
    // 32.
    EXPECT_EQ(table.expectedUids.size(), 32u);
    // Vector equality is element by element, so the ids the client sent must match the rows in
    // order, and a method mapped to the wrong id fails here.
    EXPECT_EQ(table.sentUids(), table.expectedUids);
    // Constructing the client registers one notification dispatcher, for its own service id, even
    // though this service has no topic.
    EXPECT_EQ(table.router.registeredServices(), std::vector<uint32_t>{10});
}

TEST(ControlConfigClient, MethodTable) {
    using namespace Tamrix::Api::ControlConfig;
    using Client = ControlConfigClient;
    ClientTable<Client> table("ControlConfigClient", 16);
    METHOD(SetGravityVector, 1, GravityVector, NONE);
    METHOD(GetGravityVector, 2, NONE, GravityVector);
    METHOD(SetPayloadInformation, 3, PayloadInformation, NONE);
    METHOD(GetPayloadInformation, 4, NONE, PayloadInformation);
    METHOD(SetToolConfiguration, 5, ToolConfiguration, NONE);
    METHOD(GetToolConfiguration, 6, NONE, ToolConfiguration);
    // TOPIC and UNSUBSCRIBE rows count toward expectedUids like METHOD rows; 10 rows for ids 1 to
    // 10 plus 20 for ids 13 to 32 give the 30 below.
    TOPIC(OnNotificationControlConfigurationTopic, 7, NotificationOptions,
          ControlConfigurationNotification);
    UNSUBSCRIBE(Unsubscribe, 8);
    METHOD(SetCartesianReferenceFrame, 9, CartesianReferenceFrameInfo, NONE);
    METHOD(GetCartesianReferenceFrame, 10, NONE, CartesianReferenceFrameInfo);
    METHOD(GetControlMode, 13, NONE, ControlModeInformation);
    METHOD(SetJointSpeedSoftLimits, 14, JointSpeedSoftLimits, NONE);
    METHOD(SetTwistLinearSoftLimit, 15, TwistLinearSoftLimit, NONE);
    METHOD(SetTwistAngularSoftLimit, 16, TwistAngularSoftLimit, NONE);
    METHOD(SetJointAccelerationSoftLimits, 17, JointAccelerationSoftLimits, NONE);
    METHOD(GetKinematicHardLimits, 18, NONE, KinematicLimits);
    METHOD(GetKinematicSoftLimits, 19, ControlModeInformation, KinematicLimits);
    METHOD(GetAllKinematicSoftLimits, 20, NONE, KinematicLimitsList);
    METHOD(SetDesiredLinearTwist, 21, LinearTwist, NONE);
    METHOD(SetDesiredAngularTwist, 22, AngularTwist, NONE);
    METHOD(SetDesiredJointSpeeds, 23, JointSpeeds, NONE);
    METHOD(GetDesiredSpeeds, 24, NONE, DesiredSpeeds);
    METHOD(ResetGravityVector, 25, NONE, GravityVector);
    METHOD(ResetPayloadInformation, 26, NONE, PayloadInformation);
    METHOD(ResetToolConfiguration, 27, NONE, ToolConfiguration);
    METHOD(ResetJointSpeedSoftLimits, 28, ControlModeInformation, JointSpeedSoftLimits);
    METHOD(ResetTwistLinearSoftLimit, 29, ControlModeInformation, TwistLinearSoftLimit);
    METHOD(ResetTwistAngularSoftLimit, 30, ControlModeInformation, TwistAngularSoftLimit);
    METHOD(ResetJointAccelerationSoftLimits, 31, ControlModeInformation,
           JointAccelerationSoftLimits);
    TOPIC(OnNotificationControlModeTopic, 32, NotificationOptions, ControlModeNotification);
    // Function ids 11 and 12 belong to no method: the thirty rows are all that is ever sent.
    EXPECT_EQ(table.expectedUids.size(), 30u);
    EXPECT_EQ(table.sentUids(), table.expectedUids);
    EXPECT_EQ(table.router.registeredServices(), std::vector<uint32_t>{16});
}

// Whether the client has a member named Unsubscribe.
template <class Client, class = void>
struct HasUnsubscribe : std::false_type {};
// This specialization is chosen only when &Client::Unsubscribe is well-formed. With no such
// member, or with an overloaded one whose address is ambiguous, substitution fails and the false
// primary template applies.
template <class Client>
struct HasUnsubscribe<Client, std::void_t<decltype(&Client::Unsubscribe)>> : std::true_type {};

// Checked at compile time, so adding or removing the member breaks the build rather than a test
// run.
static_assert(HasUnsubscribe<Tamrix::Api::ControlConfig::ControlConfigClient>::value);
// The VisionConfig service has a topic but no unsubscription.
static_assert(!HasUnsubscribe<Tamrix::Api::VisionConfig::VisionConfigClient>::value);

TEST(VisionConfigClient, MethodTable) {
    using namespace Tamrix::Api::VisionConfig;
    using Client = VisionConfigClient;
    // Ids 1 to 12 with no gap; the topic sits at 6 and no UNSUBSCRIBE row goes with it.
    ClientTable<Client> table("VisionConfigClient", 5);
    METHOD(SetSensorSettings, 1, SensorSettings, NONE);
    METHOD(GetSensorSettings, 2, SensorIdentifier, SensorSettings);
    METHOD(GetOptionValue, 3, OptionIdentifier, OptionValue);
    METHOD(SetOptionValue, 4, OptionValue, NONE);
    METHOD(GetOptionInformation, 5, OptionIdentifier, OptionInformation);
    TOPIC(OnNotificationVisionTopic, 6, NotificationOptions, VisionNotification);
    METHOD(DoSensorFocusAction, 7, SensorFocusAction, NONE);
    METHOD(GetIntrinsicParameters, 8, SensorIdentifier, IntrinsicParameters);
    METHOD(GetIntrinsicParametersProfile, 9, IntrinsicProfileIdentifier, IntrinsicParameters);
    METHOD(SetIntrinsicParameters, 10, IntrinsicParameters, NONE);
    METHOD(GetExtrinsicParameters, 11, NONE, ExtrinsicParameters);
    METHOD(SetExtrinsicParameters, 12, ExtrinsicParameters, NONE);
    EXPECT_EQ(table.sentUids(), table.expectedUids);
}

// A client without topics still registers its dispatcher; notifications of its service find
// no callback there.
TEST(ActuatorConfigClient, NotificationsOfTheServiceAreUnregistered) {
    FakeRouterClient router;
    Tamrix::Api::ActuatorConfig::ActuatorConfigClient client(&router);
    // Message id 1 of service 10 reaches the dispatcher registered in the constructor. It finds no
    // callback and answers 2/11, with the frame's message id at the end of its description.
    Error const error = router.notify(10, NotificationFrame(10, 1, ""));
    EXPECT_EQ(error.error_code(), 2u);
    EXPECT_EQ(error.sub_error_code(), 11u);
    EXPECT_EQ(error.description(), "Unregistered notification has been received. id: 1");
}

class ControlConfigTopics : public ::testing::Test {
protected:
    // Every subscription gets a 5000 ms time-out unless a test lowers it after subscribing.
    void SetUp() override { options.timeoutMs = 5000; }

    NotificationHandle subscribe(
        uint32_t identifier,
        std::function<void(Tamrix::Api::ControlConfig::ControlModeNotification)> callback) {
        NotificationHandle handle;
        handle.set_identifier(identifier);
        // The serialized handle is queued as the reply, so the client's call returns a handle with
        // this identifier and registers the callback under its key.
        router.answerPayload(handle.SerializeAsString());
        return client.OnNotificationControlModeTopic(std::move(callback), NotificationOptions(), 0,
                                                     options);
    }

    Error notify(uint32_t messageId) {
        return router.notify(
            16, NotificationFrame(
                    16, messageId,
                    Tamrix::Api::ControlConfig::ControlModeNotification().SerializeAsString()));
    }

    // Callbacks may run after notify returns, so this polls every 5 ms for up to 1000 rounds
    // (about 5 s). It stops as soon as the count reaches expected, and a count above expected
    // still fails the final check.
    static void waitFor(std::atomic<int> const& count, int expected) {
        for (int i = 0; i < 1000 && count.load() < expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(count.load(), expected);
    }

    // router is declared before client, so it is built first and outlives the client that holds
    // its address.
    FakeRouterClient router;
    Tamrix::Api::ControlConfig::ControlConfigClient client{&router};
    RouterClientSendOptions options;
};

// Identifiers 5 and 65541 share key 5: each notification under it runs both user functions.
TEST_F(ControlConfigTopics, IdentifiersThatShareTheirLow16BitsShareTheirCallbacks) {
    std::atomic<int> first{0}, second{0};
    subscribe(5, [&](auto) { ++first; });
    // 65541 is 65536 + 5, so its low 16 bits are 5 and both callbacks land under one key; a single
    // notification with message id 5 must bump both counters.
    subscribe(5 + 65536, [&](auto) { ++second; });
    EXPECT_EQ(notify(5).error_code(), 0u);
    waitFor(first, 1);
    waitFor(second, 1);
}

TEST_F(ControlConfigTopics, AnEmptyUserFunctionRegistersNothing) {
    // The subscription request still goes out and the handle comes back, but with no callback
    // nothing is registered, so message id 9 gets sub-code 11.
    EXPECT_EQ(subscribe(9, nullptr).identifier(), 9u);
    EXPECT_EQ(notify(9).sub_error_code(), 11u);
}

// A reply that is no handle registers nothing and throws 2/13.
TEST_F(ControlConfigTopics, AnUnparsableHandleRegistersNothing) {
    std::atomic<int> calls{0};
    // These bytes do not parse as a NotificationHandle, so the subscription throws before any
    // callback is registered.
    router.answerPayload("\x0a\x05");
    try {
        client.OnNotificationControlModeTopic([&](auto) { ++calls; }, NotificationOptions(), 0,
                                              options);
        ADD_FAILURE() << "no exception";
    } catch (Tamrix::Api::ZDetailedException const& e) {
        EXPECT_NE(std::string(e.what()).find("Deserialization error"), std::string::npos);
    }
    // Key 0, the identifier of an empty handle, must hold nothing after the failed parse.
    EXPECT_EQ(notify(0).sub_error_code(), 11u);
}

// After the device confirmed an unsubscription, the key's callbacks are gone: a later
// subscription that gets the same key does not wake them.
TEST_F(ControlConfigTopics, UnsubscribeDropsTheCallbacksOfTheKey) {
    std::atomic<int> old{0}, fresh{0};
    auto const handle = subscribe(7, [&](auto) { ++old; });
    // An empty reply is what confirms the unsubscription here.
    router.answerPayload("");
    client.Unsubscribe(handle, 0, options);
    EXPECT_EQ(notify(7).sub_error_code(), 11u);
    // 65543 maps to key 7 again. Only the new callback may run, so old must still be 0 after the
    // notification.
    subscribe(7 + 65536, [&](auto) { ++fresh; });
    EXPECT_EQ(notify(7).error_code(), 0u);
    waitFor(fresh, 1);
    EXPECT_EQ(old.load(), 0);
}

// An unsubscription that times out leaves the callbacks in place: the device may still send.
TEST_F(ControlConfigTopics, AFailedUnsubscribeKeepsTheCallbacks) {
    std::atomic<int> calls{0};
    auto const handle = subscribe(4, [&](auto) { ++calls; });
    router.answerNothing();
    // Lowered only after subscribing, so the subscription itself still used 5000 ms. With
    // answerNothing and a zero time-out, the unsubscription gets no confirmation and Unsubscribe
    // throws.
    options.timeoutMs = 0;
    EXPECT_THROW(client.Unsubscribe(handle, 0, options), std::runtime_error);
    // The key 4 callback survives the failed unsubscription and still runs.
    EXPECT_EQ(notify(4).error_code(), 0u);
    waitFor(calls, 1);
}

}  // namespace

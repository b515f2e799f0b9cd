// The device demo's simulated arm as a peer drives it through a router: a user profile keeps
// what its fields say and nothing else its request carried, so the profile table holds memory in
// proportion to its values.
#include "examples/device_demo/DemoArm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "api/server/services/tests/StubHarness.h"
#include "examples/tests/HeapTesting.h"
#include "examples/device_demo/DemoCyclicServices.h"
#include "schemas/ActuatorCyclic.pb.h"
#include "schemas/Base.pb.h"
#include "schemas/BaseCyclic.pb.h"

namespace {

namespace Base = Tamrix::Api::Base;
using stub_test::Sent;
using stub_test::StubHarness;

constexpr uint32_t kBase = 2;
constexpr uint32_t kCreateUserProfile = 1;
constexpr uint32_t kUpdateUserProfile = 2;
constexpr uint32_t kReadUserProfile = 3;

constexpr uint32_t kPlayJointTrajectory = 124;
constexpr uint32_t kGetMeasuredJointAngles = 126;
constexpr uint32_t kBaseCyclic = 3;
constexpr uint32_t kActuatorCyclic = 11;
constexpr uint32_t kRefresh = 1;
constexpr uint32_t kRefreshCommand = 2;
constexpr uint32_t kRefreshFeedback = 3;

class ArmDemo : public ::testing::Test {
protected:
    void SetUp() override {
        service.Init(&h.router);
        cyclic.Init(&h.router);
        cyclicServices.Init(&h.router);
        h.Request(kBase, 5, {});  // creates the session, which the service requires open
        h.Open(1);
    }

    StubHarness h;
    DemoArmService service;
    DemoBaseCyclicService cyclic{&service};
    DemoCyclicServices cyclicServices;
};

float const kNotFinite[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};

Base::UserProfile Profile(uint32_t id, std::string const& name) {
    Base::UserProfile profile;
    profile.mutable_handle()->set_identifier(id);
    profile.set_username(name);
    return profile;
}

TEST_F(ArmDemo, AProfileHoldsMemoryInProportionToItsValuesWhateverItsRequestCarried) {
    // Half a mebibyte of the smallest unknown fields per request, in the profile itself, in its
    // handle and around it: a parser keeps an entry of 16 bytes per 3 bytes of them.
    std::string const junk = heap_testing::TinyUnknownFields(512 * 1024);
    auto const create = [&] {
        std::string const profile = Profile(0, "user").SerializeAsString() + junk;
        EXPECT_EQ(
            h.Answer(kBase, kCreateUserProfile, heap_testing::LengthDelimited(1, profile) + junk)
                .errorCode(),
            0u);
    };
    create();  // the first one also sets up what serving any request needs once
    constexpr uint32_t kProfiles = 8;
    size_t const before = heap_testing::HeapInUse();
    for (uint32_t i = 1; i <= kProfiles; ++i) create();
    for (uint32_t id = 1; id <= kProfiles + 1; ++id) {
        std::string const handle =
            heap_testing::LengthDelimited(1, Profile(id, "").handle().SerializeAsString() + junk);
        Base::UserProfile renamed;
        renamed.set_username("renamed");
        std::string const update = handle + renamed.SerializeAsString() + junk;
        EXPECT_EQ(h.Answer(kBase, kUpdateUserProfile, update).errorCode(), 0u) << id;
    }
    long long const held =
        static_cast<long long>(heap_testing::HeapInUse()) - static_cast<long long>(before);
    // A profile of a few short fields: well below a kibibyte each with the table's node.
    EXPECT_LE(held, static_cast<long long>(kProfiles * 1024)) << "held " << held << " bytes";
    for (uint32_t id = 1; id <= kProfiles + 1; ++id) {
        Sent const read =
            h.Answer(kBase, kReadUserProfile, Profile(id, "").handle().SerializeAsString());
        EXPECT_TRUE(read.payload() == Profile(id, "renamed").SerializeAsString()) << id;
    }
}

Base::ConstrainedJointAngles Targets(std::vector<std::pair<uint32_t, float>> const& targets) {
    Base::ConstrainedJointAngles request;
    for (auto const& target : targets) {
        auto* angle = request.mutable_joint_angles()->add_joint_angles();
        angle->set_joint_identifier(target.first);
        angle->set_value(target.second);
    }
    return request;
}

// A target that is not a number is refused as an invalid parameter, with the request's other
// targets: no joint moves.
TEST_F(ArmDemo, JointTargetsThatAreNotFiniteAreRefusedAndNothingMoves) {
    ASSERT_EQ(h.Answer(kBase, kPlayJointTrajectory, Targets({{1, 10.0f}}).SerializeAsString())
                  .errorCode(),
              0u);
    for (float const bad : kNotFinite) {
        Sent const refused = h.Answer(kBase, kPlayJointTrajectory,
                                      Targets({{2, 20.0f}, {1, bad}}).SerializeAsString());
        EXPECT_EQ(refused.errorCode(), Tamrix::Api::ERROR_DEVICE) << bad;
        EXPECT_EQ(refused.subCode(), Tamrix::Api::INVALID_PARAM) << bad;
        Base::JointAngles measured;
        ASSERT_TRUE(measured.ParseFromString(
            h.Answer(kBase, kGetMeasuredJointAngles, "").payload()));
        ASSERT_EQ(measured.joint_angles_size(), 6);
        for (auto const& angle : measured.joint_angles()) {
            EXPECT_EQ(angle.value(), angle.joint_identifier() == 1 ? 10.0f : 0.0f) << bad;
        }
    }
}

// The cyclic services keep the last command and report it back: a command with a number that
// is not finite is refused and the kept one stays.
TEST_F(ArmDemo, CyclicCommandsThatAreNotFiniteAreRefusedAndTheLastOneStays) {
    Tamrix::Api::BaseCyclic::Command base;
    base.set_frame_id(1);
    base.add_actuator_commands(1.5f);
    Tamrix::Api::ActuatorCyclic::Command actuator;
    actuator.set_flags(1);
    actuator.set_velocity(2.5f);
    ASSERT_EQ(h.Answer(kBaseCyclic, kRefreshCommand, base.SerializeAsString()).errorCode(), 0u);
    ASSERT_EQ(h.Answer(kActuatorCyclic, kRefreshCommand, actuator.SerializeAsString()).errorCode(),
              0u);
    for (float const bad : kNotFinite) {
        for (uint32_t function : {kRefresh, kRefreshCommand}) {
            Tamrix::Api::BaseCyclic::Command badBase = base;
            badBase.set_frame_id(2);
            badBase.add_actuator_commands(bad);
            Tamrix::Api::ActuatorCyclic::Command badActuator = actuator;
            badActuator.set_flags(2);
            badActuator.set_torque_joint(bad);
            for (Sent const& refused :
                 {h.Answer(kBaseCyclic, function, badBase.SerializeAsString()),
                  h.Answer(kActuatorCyclic, function, badActuator.SerializeAsString())}) {
                EXPECT_EQ(refused.errorCode(), Tamrix::Api::ERROR_DEVICE) << bad;
                EXPECT_EQ(refused.subCode(), Tamrix::Api::INVALID_PARAM) << bad;
            }
        }
    }
    Tamrix::Api::BaseCyclic::Feedback baseFeedback;
    ASSERT_TRUE(baseFeedback.ParseFromString(h.Answer(kBaseCyclic, kRefreshFeedback).payload()));
    EXPECT_EQ(baseFeedback.frame_id(), 1u);
    ASSERT_EQ(baseFeedback.actuator_feedback_size(), 1);
    EXPECT_EQ(baseFeedback.actuator_feedback(0), 1.5f);
    Tamrix::Api::ActuatorCyclic::Feedback actuatorFeedback;
    ASSERT_TRUE(actuatorFeedback.ParseFromString(
        h.Answer(kActuatorCyclic, kRefreshFeedback,
                 Tamrix::Api::ActuatorCyclic::MessageId().SerializeAsString())
            .payload()));
    EXPECT_EQ(actuatorFeedback.status_flags(), 1u);
    EXPECT_EQ(actuatorFeedback.velocity(), 2.5f);
    EXPECT_EQ(actuatorFeedback.torque(), 0.0f);
}

}  // namespace

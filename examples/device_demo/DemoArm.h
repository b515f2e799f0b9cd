// The Base and BaseCyclic services of the device demo: a small simulated arm.
//
// DemoArmService (Base):
// - arm state: kArmReady at start; ApplyEmergencyStop puts the arm into kArmFault, ClearFaults
//   back into kArmReady. Every change is published on the ArmStateTopic (with the wall-clock
//   time); GetArmState reads the state;
// - joints: kJointCount joints at 0 degrees; PlayJointTrajectory moves the named joints to their
//   targets at once, GetMeasuredJointAngles reads them. In fault, motion is refused with
//   ERROR_DEVICE / ROBOT_IN_FAULT; a request with a target that is not finite (NaN, infinity)
//   with ERROR_DEVICE / INVALID_PARAM, and no joint moves;
// - user profiles: an in-memory table of at most kMaxUserProfiles. CreateUserProfile gives ids
//   from 1 upward (a full table answers ERROR_DEVICE / NO_MORE_STORAGE_SPACE); Read, Update and
//   Delete of an unknown id answer ERROR_DEVICE / ENTITY_NOT_FOUND; ReadAllUserProfiles and
//   ReadAllUsers list the table in id order. A profile is stored as a new message of the fields
//   its schema knows (KnownFields), so it holds memory in proportion to its values.
// Every other Base function answers UNSUPPORTED_METHOD, as a plain BaseServer does.
//
// DemoBaseCyclicService (BaseCyclic): Refresh answers each command with the feedback built from
// it: the command's frame id, the arm state as status flags, and each actuator at its command
// (the simulated actuators follow at once). RefreshCommand stores a command, RefreshFeedback
// reads the feedback of the last one, RefreshCustomData echoes its data. A command with a number
// that is not finite is refused (ERROR_DEVICE / INVALID_PARAM) and the last one stays.
//
// Both run on the demo's loop thread, like everything of the device side.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "api/server/services/BaseCyclicServerRpc.h"
#include "api/server/services/BaseServerRpc.h"

class DemoArmService : public BaseServer {
public:
    static constexpr uint32_t kArmReady = 1;
    static constexpr uint32_t kArmFault = 2;
    static constexpr uint32_t kJointCount = 6;
    static constexpr size_t kMaxUserProfiles = 64;

    // allSessionsValid: serve callers without an opened session too.
    explicit DemoArmService(bool allSessionsValid = false);

    uint32_t ArmState() const { return armState; }

    using Error = Tamrix::Api::Error;
    using Empty = Tamrix::Api::Common::Empty;
    using Session = ZoApiRouter::tSessionInfo;
    using ProfileHandle = Tamrix::Api::Common::UserProfileHandle;

    Error ApplyEmergencyStop(Session const&, Empty*, Empty*) override;
    Error ClearFaults(Session const&, Empty*, Empty*) override;
    Error GetArmState(Session const&, Empty*, Tamrix::Api::Base::ArmStateInformation*) override;

    Error PlayJointTrajectory(Session const&, Tamrix::Api::Base::ConstrainedJointAngles* request,
                              Empty*) override;
    Error GetMeasuredJointAngles(Session const&, Empty*,
                                 Tamrix::Api::Base::JointAngles* response) override;

    Error CreateUserProfile(Session const&, Tamrix::Api::Base::FullUserProfile* request,
                            ProfileHandle* response) override;
    Error UpdateUserProfile(Session const&, Tamrix::Api::Base::UserProfile* request,
                            Empty*) override;
    Error ReadUserProfile(Session const&, ProfileHandle* request,
                          Tamrix::Api::Base::UserProfile* response) override;
    Error DeleteUserProfile(Session const&, ProfileHandle* request, Empty*) override;
    Error ReadAllUserProfiles(Session const&, Empty*,
                              Tamrix::Api::Base::UserProfileList* response) override;
    Error ReadAllUsers(Session const&, Empty*, Tamrix::Api::Base::UserList* response) override;

private:
    void ChangeArmState(uint32_t state);

    uint32_t armState = kArmReady;
    std::vector<float> joints;
    std::map<uint32_t, Tamrix::Api::Base::UserProfile> profiles;
    uint32_t lastProfileId = 0;
};

class DemoBaseCyclicService : public BaseCyclicServer {
public:
    // arm: whose state the feedback reports (null: none, status 0); must outlive this service.
    DemoBaseCyclicService(DemoArmService const* arm, bool allSessionsValid = false);

    using Error = Tamrix::Api::Error;
    using Session = ZoApiRouter::tSessionInfo;

    Error Refresh(Session const&, Tamrix::Api::BaseCyclic::Command* request,
                  Tamrix::Api::BaseCyclic::Feedback* response) override;
    Error RefreshCommand(Session const&, Tamrix::Api::BaseCyclic::Command* request,
                         Tamrix::Api::Common::Empty*) override;
    Error RefreshFeedback(Session const&, Tamrix::Api::Common::Empty*,
                          Tamrix::Api::BaseCyclic::Feedback* response) override;
    Error RefreshCustomData(Session const&, Tamrix::Api::BaseCyclic::CustomData* request,
                            Tamrix::Api::BaseCyclic::CustomData* response) override;

private:
    Tamrix::Api::BaseCyclic::Feedback FeedbackFor(
        Tamrix::Api::BaseCyclic::Command const& command) const;

    DemoArmService const* arm;
    Tamrix::Api::BaseCyclic::Command lastCommand;
};

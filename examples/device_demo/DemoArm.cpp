/*
 * Keeps the simulated arm in memory. DemoArmService holds the arm state, the joint angles and the
 * user profile table; DemoBaseCyclicService builds cyclic feedback from commands and reads the
 * arm's state through a const pointer, so an emergency stop shows in the next feedback's status
 * flags. Every state change goes through ChangeArmState, which publishes a notification only when
 * the state really changes. Each handler checks its request before it changes anything, so a
 * refused request leaves the joints, the profiles and the last command as they were.
 */
#include "examples/device_demo/DemoArm.h"

#include <chrono>
#include <string>

#include "api/common/ZError.h"
#include "examples/device_demo/FiniteNumbers.h"
#include "examples/device_demo/KnownFields.h"

using Tamrix::Api::Error;
using Tamrix::Api::ZError;

namespace {

// Every device-side failure here shares ERROR_DEVICE; only the sub-code and the text differ
// between cases.
Error DeviceError(Tamrix::Api::SubErrorCodes subCode, std::string text) {
    return ZError::fillError(Tamrix::Api::ERROR_DEVICE, subCode, std::move(text));
}

// Shared by Update, Read and Delete so that an unknown id is reported the same way by each.
Error NoProfile(uint32_t id) {
    return DeviceError(Tamrix::Api::ENTITY_NOT_FOUND,
                       "no user profile with identifier " + std::to_string(id));
}

}  // namespace

// ------------------------------------------------------------------------------ Base ---------

DemoArmService::DemoArmService(bool allSessionsValid)
    : BaseServer(allSessionsValid), joints(kJointCount, 0.0f) {}

// The early return means a repeated ApplyEmergencyStop in fault, or ClearFaults while ready,
// publishes nothing.
void DemoArmService::ChangeArmState(uint32_t state) {
    if (state == armState) return;
    armState = state;
    // The wall-clock microseconds are split into whole seconds and the rest: 12345678 becomes sec
    // 12 and usec 345678.
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    auto const usec = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    Tamrix::Api::Base::ArmStateNotification notification;
    notification.set_active_state(state);
    notification.mutable_timestamp()->set_sec(static_cast<uint32_t>(usec / 1000000));
    notification.mutable_timestamp()->set_usec(static_cast<uint32_t>(usec % 1000000));
    NotifyArmStateTopic(notification);
}

// Only the state changes: the joints keep their angles and the profiles stay.
Error DemoArmService::ApplyEmergencyStop(Session const&, Empty*, Empty*) {
    ChangeArmState(kArmFault);
    return Error();
}

// This moves to kArmReady from any state, not only from fault.
Error DemoArmService::ClearFaults(Session const&, Empty*, Empty*) {
    ChangeArmState(kArmReady);
    return Error();
}

Error DemoArmService::GetArmState(Session const&, Empty*,
                                  Tamrix::Api::Base::ArmStateInformation* response) {
    response->set_active_state(armState);
    response->set_connection_information("simulated arm");
    return Error();
}

Error DemoArmService::PlayJointTrajectory(Session const&,
                                          Tamrix::Api::Base::ConstrainedJointAngles* request,
                                          Empty*) {
    // The fault check comes first, so a non-finite request in fault is answered ROBOT_IN_FAULT.
    if (armState == kArmFault) {
        return DeviceError(Tamrix::Api::ROBOT_IN_FAULT, "the arm is in fault: clear it first");
    }
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    // Every identifier is checked before any joint is written, so one unknown joint leaves all
    // joints unmoved. A joint named twice ends at its later target.
    for (auto const& target : request->joint_angles().joint_angles()) {
        if (target.joint_identifier() >= kJointCount) {
            return DeviceError(Tamrix::Api::ENTITY_NOT_FOUND,
                               "no joint " + std::to_string(target.joint_identifier()));
        }
    }
    for (auto const& target : request->joint_angles().joint_angles()) {
        joints[target.joint_identifier()] = target.value();
    }
    return Error();
}

Error DemoArmService::GetMeasuredJointAngles(Session const&, Empty*,
                                             Tamrix::Api::Base::JointAngles* response) {
    // Reports all kJointCount joints in the order 0, 1, 2 and so on, whatever the last trajectory
    // named. It appends to the response.
    for (uint32_t i = 0; i < kJointCount; ++i) {
        auto* angle = response->add_joint_angles();
        angle->set_joint_identifier(i);
        angle->set_value(joints[i]);
    }
    return Error();
}

Error DemoArmService::CreateUserProfile(Session const&, Tamrix::Api::Base::FullUserProfile* request,
                                        ProfileHandle* response) {
    // The bound is checked before an id is taken, so a refused create uses up no id.
    if (profiles.size() >= kMaxUserProfiles) {
        return DeviceError(
            Tamrix::Api::NO_MORE_STORAGE_SPACE,
            "the device holds at most " + std::to_string(kMaxUserProfiles) + " user profiles");
    }
    Tamrix::Api::Base::UserProfile profile =
        device_demo::KnownFields(request->mutable_user_profile());
    // Any handle the client sent is replaced. lastProfileId only grows, so the id of a deleted
    // profile is never handed out again: after ids 1 and 2 and a delete of 2, the next create gets
    // 3.
    profile.mutable_handle()->set_identifier(++lastProfileId);
    profiles[lastProfileId] = profile;
    *response = profile.handle();
    return Error();
}

Error DemoArmService::UpdateUserProfile(Session const&, Tamrix::Api::Base::UserProfile* request,
                                        Empty*) {
    // The stored entry is replaced whole by the known-field copy. Its handle comes from the
    // request, which matches the key because the lookup found it.
    auto found = profiles.find(request->handle().identifier());
    if (found == profiles.end()) return NoProfile(request->handle().identifier());
    found->second = device_demo::KnownFields(request);
    return Error();
}

Error DemoArmService::ReadUserProfile(Session const&, ProfileHandle* request,
                                      Tamrix::Api::Base::UserProfile* response) {
    auto found = profiles.find(request->identifier());
    if (found == profiles.end()) return NoProfile(request->identifier());
    *response = found->second;
    return Error();
}

Error DemoArmService::DeleteUserProfile(Session const&, ProfileHandle* request, Empty*) {
    // erase returns the number of entries removed, so 0 means the id was unknown.
    if (profiles.erase(request->identifier()) == 0) return NoProfile(request->identifier());
    return Error();
}

Error DemoArmService::ReadAllUserProfiles(Session const&, Empty*,
                                          Tamrix::Api::Base::UserProfileList* response) {
    // The map is ordered by key, so profiles are listed by ascending id.
    for (auto const& entry : profiles) *response->add_user_profiles() = entry.second;
    return Error();
}

Error DemoArmService::ReadAllUsers(Session const&, Empty*, Tamrix::Api::Base::UserList* response) {
    for (auto const& entry : profiles) *response->add_user_handles() = entry.second.handle();
    return Error();
}

// ------------------------------------------------------------------------------ BaseCyclic ---

DemoBaseCyclicService::DemoBaseCyclicService(DemoArmService const* arm, bool allSessionsValid)
    : BaseCyclicServer(allSessionsValid), arm(arm) {}

// With a null arm the status is 0. The actuator feedback is the command's actuator list copied as
// it is.
Tamrix::Api::BaseCyclic::Feedback DemoBaseCyclicService::FeedbackFor(
    Tamrix::Api::BaseCyclic::Command const& command) const {
    Tamrix::Api::BaseCyclic::Feedback feedback;
    feedback.set_frame_id(command.frame_id());
    feedback.set_status_flags(arm != nullptr ? arm->ArmState() : 0);
    *feedback.mutable_actuator_feedback() = command.actuator_commands();
    return feedback;
}

Error DemoBaseCyclicService::Refresh(Session const&, Tamrix::Api::BaseCyclic::Command* request,
                                     Tamrix::Api::BaseCyclic::Feedback* response) {
    // lastCommand is written only after the check passes.
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    lastCommand = *request;
    *response = FeedbackFor(lastCommand);
    return Error();
}

Error DemoBaseCyclicService::RefreshCommand(Session const&,
                                            Tamrix::Api::BaseCyclic::Command* request,
                                            Tamrix::Api::Common::Empty*) {
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    lastCommand = *request;
    return Error();
}

// Before any command has been kept, this reports a default-constructed command's frame id and no
// actuators.
Error DemoBaseCyclicService::RefreshFeedback(Session const&, Tamrix::Api::Common::Empty*,
                                             Tamrix::Api::BaseCyclic::Feedback* response) {
    *response = FeedbackFor(lastCommand);
    return Error();
}

// Nothing is kept; the response is a copy of the request.
Error DemoBaseCyclicService::RefreshCustomData(Session const&,
                                               Tamrix::Api::BaseCyclic::CustomData* request,
                                               Tamrix::Api::BaseCyclic::CustomData* response) {
    *response = *request;
    return Error();
}

/*
 * Answers the actuator configuration calls from a per-actuator record, the one that actuator()
 * returns. Most getters copy a stored message into the response. Most setters go through Keep,
 * which refuses messages with non-finite numbers and stores only the fields the schema knows.
 * Repeated fields and the number of control loops are checked against bounds before anything is
 * stored, and an overflow is refused with a no-more-storage device error. StoredBytes estimates
 * the memory that all actuators' records hold. Every call ignores the Session.
 */
#include "examples/device_demo/DemoActuatorConfigService.h"

#include <string>

#include "api/common/ZError.h"
#include "examples/device_demo/FiniteNumbers.h"
#include "examples/device_demo/KnownFields.h"

namespace AC = Tamrix::Api::ActuatorConfig;
using Error = DemoActuatorConfigService::Error;
using Empty = DemoActuatorConfigService::Empty;
using Session = DemoActuatorConfigService::Session;

namespace {

// What an actuator keeps of a setting: a new message of the fields it means, never bytes the
// schema does not know (a request may carry any number of them) nor memory they took; nothing
// of a setting with a number that is not finite.
template <class Message>
Error Keep(Message& stored, Message* request) {
    // The check comes before the store, so a refused request leaves the earlier setting whole.
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    stored = device_demo::KnownFields(request);
    return Error();
}

// Builds a device error whose text names the bound. For example, a bound of 8 with "control loops"
// gives "an actuator keeps at most 8 control loops".
Error TooMany(size_t bound, char const* what) {
    return Tamrix::Api::ZError::fillError(Tamrix::Api::ERROR_DEVICE,
                                          Tamrix::Api::NO_MORE_STORAGE_SPACE,
                                          "an actuator keeps at most " + std::to_string(bound) +
                                              " " + what);
}

}  // namespace

Error DemoActuatorConfigService::GetAxisOffsets(Session const&, Empty*, AC::AxisOffsets* response) {
    *response = actuator().axisOffsets;
    return Error();
}

Error DemoActuatorConfigService::ReadTorqueCalibration(Session const&, Empty*,
                                                       AC::TorqueCalibration* response) {
    *response = actuator().torqueCalibration;
    return Error();
}

Error DemoActuatorConfigService::WriteTorqueCalibration(Session const&,
                                                        AC::TorqueCalibration* request, Empty*) {
    return Keep(actuator().torqueCalibration, request);
}

Error DemoActuatorConfigService::SetTorqueOffset(Session const&, AC::TorqueOffset* request,
                                                 Empty*) {
    return Keep(actuator().torqueOffset, request);
}

Error DemoActuatorConfigService::GetTorqueOffset(Session const&, Empty*,
                                                 AC::TorqueOffset* response) {
    *response = actuator().torqueOffset;
    return Error();
}

Error DemoActuatorConfigService::GetControlMode(Session const&, Empty*,
                                                AC::ControlModeInformation* response) {
    *response = actuator().controlMode;
    return Error();
}

Error DemoActuatorConfigService::SetControlMode(Session const&, AC::ControlModeInformation* request,
                                                Empty*) {
    return Keep(actuator().controlMode, request);
}

Error DemoActuatorConfigService::GetActivatedControlLoop(Session const&, Empty*,
                                                         AC::ControlLoop* response) {
    *response = actuator().controlLoop;
    return Error();
}

Error DemoActuatorConfigService::SetActivatedControlLoop(Session const&, AC::ControlLoop* request,
                                                         Empty*) {
    return Keep(actuator().controlLoop, request);
}

Error DemoActuatorConfigService::GetVectorDriveParameters(Session const&, Empty*,
                                                          AC::VectorDriveParameters* response) {
    *response = actuator().vectorDrive;
    return Error();
}

Error DemoActuatorConfigService::SetVectorDriveParameters(Session const&,
                                                          AC::VectorDriveParameters* request,
                                                          Empty*) {
    return Keep(actuator().vectorDrive, request);
}

Error DemoActuatorConfigService::GetEncoderDerivativeParameters(
    Session const&, Empty*, AC::EncoderDerivativeParameters* response) {
    *response = actuator().encoderDerivative;
    return Error();
}

Error DemoActuatorConfigService::SetEncoderDerivativeParameters(
    Session const&, AC::EncoderDerivativeParameters* request, Empty*) {
    return Keep(actuator().encoderDerivative, request);
}

Error DemoActuatorConfigService::SelectCustomData(Session const&, AC::CustomDataSelection* request,
                                                  Empty*) {
    // The count is checked before Keep, so an oversized selection is refused whole and the stored
    // one stays.
    if (static_cast<size_t>(request->channel_size()) > kMaxCustomDataChannels) {
        return TooMany(kMaxCustomDataChannels, "custom-data channels");
    }
    return Keep(actuator().customData, request);
}

Error DemoActuatorConfigService::GetSelectedCustomData(Session const&, Empty*,
                                                       AC::CustomDataSelection* response) {
    *response = actuator().customData;
    return Error();
}

Error DemoActuatorConfigService::SetCommandMode(Session const&, AC::CommandModeInformation* request,
                                                Empty*) {
    return Keep(actuator().commandMode, request);
}

Error DemoActuatorConfigService::GetCommandMode(Session const&, Empty*,
                                                AC::CommandModeInformation* response) {
    *response = actuator().commandMode;
    return Error();
}

Error DemoActuatorConfigService::SetServoing(Session const&, AC::Servoing* request, Empty*) {
    return Keep(actuator().servoing, request);
}

Error DemoActuatorConfigService::GetServoing(Session const&, Empty*, AC::Servoing* response) {
    *response = actuator().servoing;
    return Error();
}

Error DemoActuatorConfigService::SetCoggingFeedforwardMode(
    Session const&, AC::CoggingFeedforwardModeInformation* request, Empty*) {
    return Keep(actuator().coggingMode, request);
}

Error DemoActuatorConfigService::GetCoggingFeedforwardMode(
    Session const&, Empty*, AC::CoggingFeedforwardModeInformation* response) {
    *response = actuator().coggingMode;
    return Error();
}

Error DemoActuatorConfigService::SetAxisOffsets(Session const&, AC::AxisPosition* request, Empty*) {
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    // Only the position is kept, as the absolute offset. The other fields of the stored
    // AxisOffsets are left as they were.
    actuator().axisOffsets.set_absolute_offset(request->position());
    return Error();
}

Error DemoActuatorConfigService::GetControlLoopParameters(Session const&,
                                                          AC::LoopSelection* request,
                                                          AC::ControlLoopParameters* response) {
    auto const& loops = actuator().loops;
    auto const found = loops.find(request->loop_selection());
    if (found != loops.end()) *response = found->second;  // else every parameter at 0
    // The selection is written last, so the reply names the requested loop even when no stored
    // loop was found.
    response->set_loop_selection(request->loop_selection());
    return Error();
}

Error DemoActuatorConfigService::SetControlLoopParameters(Session const&,
                                                          AC::ControlLoopParameters* request,
                                                          Empty*) {
    if (static_cast<size_t>(request->kaz_size()) > kMaxLoopCoefficients ||
        static_cast<size_t>(request->kbz_size()) > kMaxLoopCoefficients) {
        return TooMany(kMaxLoopCoefficients, "kAz and kBz coefficients per control loop");
    }
    // Refused before it takes a place among the loops.
    if (!device_demo::AllFinite(*request)) return device_demo::NotFiniteError();
    auto& loops = actuator().loops;
    // A new selection is refused once the bound is reached, but an existing one can still be
    // replaced. With the bound of loops stored, setting another selection fails, while setting one
    // of those already stored succeeds.
    if (loops.size() >= kMaxControlLoops && loops.count(request->loop_selection()) == 0) {
        return TooMany(kMaxControlLoops, "control loops");
    }
    // operator[] adds a default entry for a new selection, and Keep then overwrites it with the
    // request's known fields.
    return Keep(loops[request->loop_selection()], request);
}

// Succeeds without changing any stored setting.
Error DemoActuatorConfigService::ClearFaults(Session const&, Empty*, Empty*) {
    return Error();
}

// Gives an estimate, not an exact count. Per actuator it adds a map node and key, each message's
// SpaceUsedLong, and the loops map object. Each loop then adds its own node, key and message.
size_t DemoActuatorConfigService::StoredBytes() const {
    // A map node holds its key and value beside three pointers and a colour.
    size_t constexpr kNode = 4 * sizeof(void*);
    size_t bytes = 0;
    for (auto const& entry : actuators) {
        Actuator const& a = entry.second;
        bytes += kNode + sizeof(entry.first);
        google::protobuf::Message const* const messages[] = {
            &a.axisOffsets, &a.torqueCalibration, &a.torqueOffset, &a.controlMode,
            &a.controlLoop, &a.vectorDrive,       &a.encoderDerivative, &a.customData,
            &a.commandMode, &a.servoing,          &a.coggingMode};
        for (google::protobuf::Message const* message : messages)
            bytes += message->SpaceUsedLong();  // its own size included
        // This counts only the map object itself; its nodes are counted in the loop below.
        bytes += sizeof(a.loops);
        for (auto const& loop : a.loops)
            bytes += kNode + sizeof(loop.first) + loop.second.SpaceUsedLong();
    }
    return bytes;
}

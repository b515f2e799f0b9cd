#include "examples/device_demo/DemoActuatorConfigService.h"

#include <string>

#include "api/common/ZError.h"

namespace AC = Tamrix::Api::ActuatorConfig;
using Error = DemoActuatorConfigService::Error;
using Empty = DemoActuatorConfigService::Empty;
using Session = DemoActuatorConfigService::Session;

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
    actuator().torqueCalibration = *request;
    return Error();
}

Error DemoActuatorConfigService::SetTorqueOffset(Session const&, AC::TorqueOffset* request,
                                                 Empty*) {
    actuator().torqueOffset = *request;
    return Error();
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
    actuator().controlMode = *request;
    return Error();
}

Error DemoActuatorConfigService::GetActivatedControlLoop(Session const&, Empty*,
                                                         AC::ControlLoop* response) {
    *response = actuator().controlLoop;
    return Error();
}

Error DemoActuatorConfigService::SetActivatedControlLoop(Session const&, AC::ControlLoop* request,
                                                         Empty*) {
    actuator().controlLoop = *request;
    return Error();
}

Error DemoActuatorConfigService::GetVectorDriveParameters(Session const&, Empty*,
                                                          AC::VectorDriveParameters* response) {
    *response = actuator().vectorDrive;
    return Error();
}

Error DemoActuatorConfigService::SetVectorDriveParameters(Session const&,
                                                          AC::VectorDriveParameters* request,
                                                          Empty*) {
    actuator().vectorDrive = *request;
    return Error();
}

Error DemoActuatorConfigService::GetEncoderDerivativeParameters(
    Session const&, Empty*, AC::EncoderDerivativeParameters* response) {
    *response = actuator().encoderDerivative;
    return Error();
}

Error DemoActuatorConfigService::SetEncoderDerivativeParameters(
    Session const&, AC::EncoderDerivativeParameters* request, Empty*) {
    actuator().encoderDerivative = *request;
    return Error();
}

Error DemoActuatorConfigService::SelectCustomData(Session const&, AC::CustomDataSelection* request,
                                                  Empty*) {
    actuator().customData = *request;
    return Error();
}

Error DemoActuatorConfigService::GetSelectedCustomData(Session const&, Empty*,
                                                       AC::CustomDataSelection* response) {
    *response = actuator().customData;
    return Error();
}

Error DemoActuatorConfigService::SetCommandMode(Session const&, AC::CommandModeInformation* request,
                                                Empty*) {
    actuator().commandMode = *request;
    return Error();
}

Error DemoActuatorConfigService::GetCommandMode(Session const&, Empty*,
                                                AC::CommandModeInformation* response) {
    *response = actuator().commandMode;
    return Error();
}

Error DemoActuatorConfigService::SetServoing(Session const&, AC::Servoing* request, Empty*) {
    actuator().servoing = *request;
    return Error();
}

Error DemoActuatorConfigService::GetServoing(Session const&, Empty*, AC::Servoing* response) {
    *response = actuator().servoing;
    return Error();
}

Error DemoActuatorConfigService::SetCoggingFeedforwardMode(
    Session const&, AC::CoggingFeedforwardModeInformation* request, Empty*) {
    actuator().coggingMode = *request;
    return Error();
}

Error DemoActuatorConfigService::GetCoggingFeedforwardMode(
    Session const&, Empty*, AC::CoggingFeedforwardModeInformation* response) {
    *response = actuator().coggingMode;
    return Error();
}

Error DemoActuatorConfigService::SetAxisOffsets(Session const&, AC::AxisPosition* request, Empty*) {
    actuator().axisOffsets.set_absolute_offset(request->position());
    return Error();
}

Error DemoActuatorConfigService::GetControlLoopParameters(Session const&,
                                                          AC::LoopSelection* request,
                                                          AC::ControlLoopParameters* response) {
    auto const& loops = actuator().loops;
    auto const found = loops.find(request->loop_selection());
    if (found != loops.end()) *response = found->second;  // else every parameter at 0
    response->set_loop_selection(request->loop_selection());
    return Error();
}

Error DemoActuatorConfigService::SetControlLoopParameters(Session const&,
                                                          AC::ControlLoopParameters* request,
                                                          Empty*) {
    auto& loops = actuator().loops;
    if (loops.size() >= kMaxControlLoops && loops.count(request->loop_selection()) == 0) {
        return Tamrix::Api::ZError::fillError(
            Tamrix::Api::ERROR_DEVICE, Tamrix::Api::NO_MORE_STORAGE_SPACE,
            "an actuator keeps at most " + std::to_string(kMaxControlLoops) + " control loops");
    }
    loops[request->loop_selection()] = *request;
    return Error();
}

Error DemoActuatorConfigService::ClearFaults(Session const&, Empty*, Empty*) {
    return Error();
}

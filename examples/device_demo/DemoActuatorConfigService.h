// The ActuatorConfig service of the device demo: a small in-memory configuration per actuator.
//
// The actuator is the request's device id (0..255; ids bridged to sub-devices never get here);
// each starts with default (all-zero) values on first use. Every Get/Read answers what the matching
// Set/Write stored for that actuator: axis offsets (SetAxisOffsets takes the given position as the
// absolute offset), torque calibration and offset, control mode, activated control loop,
// vector-drive and encoder-derivative parameters, control-loop parameters per loop selection (at
// most kMaxControlLoops selections per actuator, each with at most kMaxLoopCoefficients kAz and
// kBz), custom-data selection (at most kMaxCustomDataChannels channels), command mode, servoing
// and cogging feed-forward mode; a request beyond a bound is answered ERROR_DEVICE /
// NO_MORE_STORAGE_SPACE with the bound in its text and changes nothing; one with a number that is
// not finite (NaN, infinity) is answered ERROR_DEVICE / INVALID_PARAM and changes nothing. A setting is stored as a
// new message of the fields its schema knows (KnownFields: nothing a request carries beyond them,
// nor the memory that took, stays), so all actuators together hold at most kMaxStoredBytes,
// whatever clients send, and StoredBytes counts what they hold. ClearFaults succeeds
// (the demo has no faults). The response tests and MoveToPosition move nothing here and keep the
// stub's UNSUPPORTED_METHOD answer.
//
// Every call needs an opened session. Runs on the demo's loop thread.
#pragma once

#include <cstddef>
#include <map>

#include "api/server/services/ActuatorConfigServerRpc.h"

class DemoActuatorConfigService : public ActuatorConfigServer {
public:
    static constexpr size_t kMaxControlLoops = 16;
    // Longest kAz and kBz lists of a loop's parameters, and longest custom-data selection.
    static constexpr size_t kMaxLoopCoefficients = 16;
    static constexpr size_t kMaxCustomDataChannels = 32;
    // What every actuator together can take (StoredBytes), whatever the clients send.
    static constexpr size_t kMaxStoredBytes = 2u << 20;

    DemoActuatorConfigService() : ActuatorConfigServer(false) {}

    using Error = Tamrix::Api::Error;
    using Empty = Tamrix::Api::Common::Empty;
    using Session = ZoApiRouter::tSessionInfo;

    Error GetAxisOffsets(Session const&, Empty*,
                         Tamrix::Api::ActuatorConfig::AxisOffsets* response) override;
    Error SetAxisOffsets(Session const&, Tamrix::Api::ActuatorConfig::AxisPosition* request,
                         Empty*) override;
    Error ReadTorqueCalibration(Session const&, Empty*,
                                Tamrix::Api::ActuatorConfig::TorqueCalibration* response) override;
    Error WriteTorqueCalibration(Session const&,
                                 Tamrix::Api::ActuatorConfig::TorqueCalibration* request,
                                 Empty*) override;
    Error SetTorqueOffset(Session const&, Tamrix::Api::ActuatorConfig::TorqueOffset* request,
                          Empty*) override;
    Error GetTorqueOffset(Session const&, Empty*,
                          Tamrix::Api::ActuatorConfig::TorqueOffset* response) override;
    Error GetControlMode(Session const&, Empty*,
                         Tamrix::Api::ActuatorConfig::ControlModeInformation* response) override;
    Error SetControlMode(Session const&,
                         Tamrix::Api::ActuatorConfig::ControlModeInformation* request,
                         Empty*) override;
    Error GetActivatedControlLoop(Session const&, Empty*,
                                  Tamrix::Api::ActuatorConfig::ControlLoop* response) override;
    Error SetActivatedControlLoop(Session const&, Tamrix::Api::ActuatorConfig::ControlLoop* request,
                                  Empty*) override;
    Error GetVectorDriveParameters(
        Session const&, Empty*,
        Tamrix::Api::ActuatorConfig::VectorDriveParameters* response) override;
    Error SetVectorDriveParameters(Session const&,
                                   Tamrix::Api::ActuatorConfig::VectorDriveParameters* request,
                                   Empty*) override;
    Error GetEncoderDerivativeParameters(
        Session const&, Empty*,
        Tamrix::Api::ActuatorConfig::EncoderDerivativeParameters* response) override;
    Error SetEncoderDerivativeParameters(
        Session const&, Tamrix::Api::ActuatorConfig::EncoderDerivativeParameters* request,
        Empty*) override;
    Error GetControlLoopParameters(
        Session const&, Tamrix::Api::ActuatorConfig::LoopSelection* request,
        Tamrix::Api::ActuatorConfig::ControlLoopParameters* response) override;
    Error SetControlLoopParameters(Session const&,
                                   Tamrix::Api::ActuatorConfig::ControlLoopParameters* request,
                                   Empty*) override;
    Error SelectCustomData(Session const&,
                           Tamrix::Api::ActuatorConfig::CustomDataSelection* request,
                           Empty*) override;
    Error GetSelectedCustomData(
        Session const&, Empty*,
        Tamrix::Api::ActuatorConfig::CustomDataSelection* response) override;
    Error SetCommandMode(Session const&,
                         Tamrix::Api::ActuatorConfig::CommandModeInformation* request,
                         Empty*) override;
    Error GetCommandMode(Session const&, Empty*,
                         Tamrix::Api::ActuatorConfig::CommandModeInformation* response) override;
    Error ClearFaults(Session const&, Empty*, Empty*) override;
    Error SetServoing(Session const&, Tamrix::Api::ActuatorConfig::Servoing* request,
                      Empty*) override;
    Error GetServoing(Session const&, Empty*,
                      Tamrix::Api::ActuatorConfig::Servoing* response) override;
    Error SetCoggingFeedforwardMode(
        Session const&, Tamrix::Api::ActuatorConfig::CoggingFeedforwardModeInformation* request,
        Empty*) override;
    Error GetCoggingFeedforwardMode(
        Session const&, Empty*,
        Tamrix::Api::ActuatorConfig::CoggingFeedforwardModeInformation* response) override;

    // Bytes the stored configuration takes: every actuator's messages with their lists, and the
    // map nodes that hold them.
    size_t StoredBytes() const;

private:
    struct Actuator {
        Tamrix::Api::ActuatorConfig::AxisOffsets axisOffsets;
        Tamrix::Api::ActuatorConfig::TorqueCalibration torqueCalibration;
        Tamrix::Api::ActuatorConfig::TorqueOffset torqueOffset;
        Tamrix::Api::ActuatorConfig::ControlModeInformation controlMode;
        Tamrix::Api::ActuatorConfig::ControlLoop controlLoop;
        Tamrix::Api::ActuatorConfig::VectorDriveParameters vectorDrive;
        Tamrix::Api::ActuatorConfig::EncoderDerivativeParameters encoderDerivative;
        std::map<uint32_t, Tamrix::Api::ActuatorConfig::ControlLoopParameters> loops;
        Tamrix::Api::ActuatorConfig::CustomDataSelection customData;
        Tamrix::Api::ActuatorConfig::CommandModeInformation commandMode;
        Tamrix::Api::ActuatorConfig::Servoing servoing;
        Tamrix::Api::ActuatorConfig::CoggingFeedforwardModeInformation coggingMode;
    };

    // The actuator the request being served addresses.
    Actuator& actuator() { return actuators[RequestDeviceId()]; }

    std::map<int, Actuator> actuators;
};

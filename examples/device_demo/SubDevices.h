// SubDevices: what --sub-device adds to the device demo. A router bridge sends requests for each
// given device id to that sub-device over TCP (one SubDeviceLink each, in command-line order =
// device order 1, 2, ...) and the DeviceManager service lists the demo and its sub-devices.
//
// Construct it after the router's Init and before polling; call Poll from the loop that polls
// the router, so that every frame a sub-device returns reaches the router on that thread.
// Stop polling the router before destroying it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/server/services/ZoApiDeviceManager.h"
#include "api/server/source/RouterBridge.h"
#include "api/server/source/ZoApiRouter.h"
#include "examples/device_demo/SubDeviceLink.h"

class SubDevices {
public:
    // The device type the demo reports for itself and for its sub-devices (other demos).
    static constexpr int32_t kDemoDeviceType = 1;

    // Registers the bridge and the DeviceManager service with the router; throws what their
    // registration throws.
    SubDevices(ZoApiRouter& router, bool allSessionsValid);
    ~SubDevices();

    // Connects to the sub-device and registers it. False, with the reason in `error`, when the
    // id is taken or the connection fails.
    bool Add(SubDeviceAddress const& address, std::string& error);
    // Receives what the sub-devices returned, without waiting.
    void Poll();

private:
    static BridgingInfo MainDevice();

    RouterBridge bridge;
    ZoApiDeviceManager deviceManager;
    std::vector<std::unique_ptr<SubDeviceLink>> links;
};

// SubDevices: what --sub-device adds to the device demo. A router bridge sends requests for each
// given device id to that sub-device over TCP (one SubDeviceLink each, in command-line order =
// device order 1, 2, ...) and the DeviceManager service lists the demo and its sub-devices.
//
// Construct it after the router's Init and before polling. The links' sockets join the device
// loop's wait (`poller`), so every frame a sub-device returns reaches the router on the loop's
// thread; the loop calls CheckTimeouts after each pass and SessionClosed when a connection of
// the main device goes. Stop polling the router before destroying it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/server/services/ZoApiDeviceManager.h"
#include "api/server/source/RouterBridge.h"
#include "api/server/source/ZoApiRouter.h"
#include "examples/device_demo/SubDeviceLink.h"
#include "zaos/net/ZoPoller.h"

class SubDevices {
public:
    // The device type the demo reports for itself and for its sub-devices (other demos).
    static constexpr int32_t kDemoDeviceType = 1;

    // Registers the bridge and the DeviceManager service with the router; throws what their
    // registration throws.
    SubDevices(ZoApiRouter& router, ZoPoller& poller, bool allSessionsValid,
               SubDeviceLink::tSettings const& settings);
    ~SubDevices();

    // Checks that the sub-device accepts connections and registers it. False, with the reason in
    // `error`, when the id is taken or the sub-device cannot be reached.
    bool Add(SubDeviceAddress const& address, std::string& error);
    // A session of the main device ended (its router session id): its connections to the
    // sub-devices go with it.
    void SessionClosed(uint32_t sessionId);
    // Answers the bridged requests that waited too long; returns when the next one is due.
    SubDeviceLink::Clock::time_point CheckTimeouts(SubDeviceLink::Clock::time_point now);
    // Whether a request of the session (its router session id) waits on a sub-device.
    bool Waiting(uint32_t sessionId) const;

private:
    static BridgingInfo MainDevice();

    ZoPoller& poller;
    SubDeviceLink::tSettings const settings;
    RouterBridge bridge;
    ZoApiDeviceManager deviceManager;
    std::vector<std::unique_ptr<SubDeviceLink>> links;
};

/*
 * Sets up the bridge for the main device and the DeviceManager service, then lets Add connect and
 * register one SubDeviceLink per sub-device. Each link is owned here and reaches the bridge only
 * as a raw routerClient pointer. SessionClosed, Waiting and CheckTimeouts pass each call on to
 * every link.
 */
#include "examples/device_demo/SubDevices.h"

#include <algorithm>
#include <utility>

#include "api/common/ZDetailedException.h"

// The members start in declaration order, so the bridge exists before deviceManager is handed its
// address.
SubDevices::SubDevices(ZoApiRouter& router, ZoPoller& loopPoller, bool allSessionsValid,
                       SubDeviceLink::tSettings const& linkSettings)
    : poller(loopPoller),
      settings(linkSettings),
      bridge(&router, MainDevice()),
      deviceManager(&bridge, allSessionsValid) {
    deviceManager.Init(&router);
}

SubDevices::~SubDevices() = default;

BridgingInfo SubDevices::MainDevice() {
    BridgingInfo main;
    main.deviceType = kDemoDeviceType;
    main.deviceName = "device demo";
    return main;
}

bool SubDevices::Add(SubDeviceAddress const& address, std::string& error) {
    std::string const name = "sub-device " + std::to_string(address.deviceId) + " at " +
                             address.host + ":" + std::to_string(address.port);
    // A duplicate id is refused here, before any connection is tried.
    if (bridge.GetAvailableBridgingTable()->count(address.deviceId) != 0) {
        error = name + ": the device id is given twice";
        return false;
    }
    // If Connect or registration fails, the early return destroys the link. Only a link that is
    // pushed into links outlives this call.
    auto link = std::make_unique<SubDeviceLink>(poller, settings);
    std::string reason;
    if (!link->Connect(address.host, address.port, reason)) {
        error = name + ": cannot connect (" + reason + ")";
        return false;
    }
    BridgingInfo info;
    info.deviceId = address.deviceId;
    info.deviceType = kDemoDeviceType;
    // Only successful Adds grow links, so a failed Add leaves no gap: two good sub-devices get
    // order 1 and 2, even with a refused one between them.
    info.deviceOrder = static_cast<uint8_t>(links.size() + 1);
    info.deviceName = name;
    info.routerClient = link.get();
    try {
        bridge.RegisterClientBridgingInfo(std::move(info));
    } catch (Tamrix::Api::ZDetailedException const& e) {
        error = name + ": " + e.getErrorRecord().getError().description();
        return false;
    }
    links.push_back(std::move(link));
    return true;
}

bool SubDevices::Waiting(uint32_t sessionId) const {
    return std::any_of(links.begin(), links.end(),
                       [&](auto const& link) { return link->Waiting(sessionId); });
}

void SubDevices::SessionClosed(uint32_t sessionId) {
    for (auto& link : links) link->SessionClosed(sessionId);
}

SubDeviceLink::Clock::time_point SubDevices::CheckTimeouts(SubDeviceLink::Clock::time_point now) {
    // With no links, or nothing due on any of them, the result stays time_point::max().
    SubDeviceLink::Clock::time_point next = SubDeviceLink::Clock::time_point::max();
    for (auto& link : links) next = std::min(next, link->CheckTimeouts(now));
    return next;
}

#include "examples/device_demo/SubDevices.h"

#include <utility>

#include "api/common/ZDetailedException.h"

SubDevices::SubDevices(ZoApiRouter& router, bool allSessionsValid)
    : bridge(&router, MainDevice()), deviceManager(&bridge, allSessionsValid) {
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
    if (bridge.GetAvailableBridgingTable()->count(address.deviceId) != 0) {
        error = name + ": the device id is given twice";
        return false;
    }
    auto link = std::make_unique<SubDeviceLink>();
    if (!link->Connect(address.host, address.port)) {
        error = name + ": cannot connect";
        return false;
    }
    BridgingInfo info;
    info.deviceId = address.deviceId;
    info.deviceType = kDemoDeviceType;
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

void SubDevices::Poll() {
    for (auto& link : links) link->Poll();
}

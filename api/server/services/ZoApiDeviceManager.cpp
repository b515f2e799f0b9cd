/*
 * Answers ReadAllDevices from a snapshot of the router bridge's table, turning each entry into a
 * DeviceHandle.
 */
#include "api/server/services/ZoApiDeviceManager.h"

ZoApiDeviceManager::ZoApiDeviceManager(RouterBridge* bridge_, bool allSessionsValid)
    : DeviceManagerServer(allSessionsValid), bridge(bridge_) {}

ZoApiDeviceManager::~ZoApiDeviceManager() = default;

Tamrix::Api::Error ZoApiDeviceManager::ReadAllDevices(
    ZoApiRouter::tSessionInfo const& /*session*/, Tamrix::Api::Common::Empty* /*request*/,
    Tamrix::Api::DeviceManager::DeviceHandles* response) {
    // Held as its own local value, so the loop walks a fixed table even if the bridge registers
    // more entries later.
    RouterBridge::BridgingTable const devices = bridge->GetAllDevicesInfo();
    // Cleared first, so no handles from earlier content of the response remain in the answer.
    response->Clear();
    for (auto const& entry : devices) {
        BridgingInfo const& device = entry.second;
        Tamrix::Api::Common::DeviceHandle* handle = response->add_device_handles();
        handle->set_device_type(static_cast<uint32_t>(device.deviceType));
        handle->set_device_id(device.deviceId);
        handle->set_device_order(device.deviceOrder);
    }
    return Tamrix::Api::Error();
}

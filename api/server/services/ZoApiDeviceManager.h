// ZoApiDeviceManager: the DeviceManager service (service id 23) of a device that fronts
// sub-devices. ReadAllDevices lists the main device and every sub-device registered with the
// router bridge, one DeviceHandle each (type, id, order), in the bridge table's order.
//
// Construct it with the bridge, then call Init(router) like on any server stub. The bridge is
// not owned and must outlive the router's dispatching to this service.
//
// Thread rules: runs on the thread that polls the router; reads the bridge's table without a
// lock, as the bridge's own registrations do.
#pragma once

#include "api/server/services/DeviceManagerServerRpc.h"
#include "api/server/source/RouterBridge.h"

class ZoApiDeviceManager : public DeviceManagerServer {
public:
    ZoApiDeviceManager(RouterBridge* bridge, bool allSessionsValid);
    ~ZoApiDeviceManager() override;

    // Never fails: answers {0, 0, ""}.
    Tamrix::Api::Error ReadAllDevices(ZoApiRouter::tSessionInfo const& session,
                                      Tamrix::Api::Common::Empty* request,
                                      Tamrix::Api::DeviceManager::DeviceHandles* response) override;

private:
    RouterBridge* bridge;
};

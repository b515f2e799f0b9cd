// BridgingInfo: what the router bridge knows of one device behind this device's router.
//
// The main device (the device itself) has deviceId 0, deviceOrder 0 and no router client; a
// sub-device has a non-zero id and order and the router client that reaches it. deviceType and
// deviceName are the owner's: the bridge only stores and reports them. The router client is not
// owned and must outlive the bridge's use of it.
#pragma once

#include <cstdint>
#include <string>

namespace Tamrix {
namespace Api {
class IRouterClient;
}  // namespace Api
}  // namespace Tamrix

struct BridgingInfo {
    uint8_t deviceId = 0;     // device id of header word 0; 0 for the main device
    int32_t deviceType = 0;   // reported in the device list, not interpreted
    uint8_t deviceOrder = 0;  // 0 for the main device, non-zero for every sub-device
    std::string deviceName;   // stored and copied only
    Tamrix::Api::IRouterClient* routerClient = nullptr;  // null for the main device
};

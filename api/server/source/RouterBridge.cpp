#include "api/server/source/RouterBridge.h"

#include <mutex>
#include <string>
#include <utility>

#include "api/client/IRouterClient.h"
#include "api/common/HeaderWords.h"
#include "api/common/ZDetailedException.h"
#include "api/common/ZError.h"

using namespace Tamrix::Api;

// Recursive: a router client may deliver an answer from within sendBridgedFrame on the same
// thread.
struct RouterBridge::Link {
    std::recursive_mutex mutex;
    RouterBridge* bridge;
};

namespace {

[[noreturn]] void Refuse(std::string text) {
    throw ZDetailedException(ZError(ERROR_PROTOCOL_SERVER, INVALID_DEVICE, std::move(text)));
}

// A sub-device writes device id 0 into what it sends of its own (notifications): it counts its
// subscriptions apart from the main device, so only the device id tells their keys apart.
void MarkDevice(Frame& frame, uint8_t deviceId) {
    constexpr uint32_t kDeviceBits = HeaderWords::kMaxDeviceId << 16;
    Header* const header = frame.mutable_header();
    header->set_frame_info((header->frame_info() & ~kDeviceBits) | (uint32_t{deviceId} << 16));
}

std::string DeviceText(unsigned int deviceId, char const* what) {
    return "The device id " + std::to_string(deviceId) + what;
}

}  // namespace

RouterBridge::RouterBridge(ZoApiRouter* router_, BridgingInfo main)
    : router(router_), link(std::make_shared<Link>()) {
    if (main.deviceId != 0 || main.deviceOrder != 0 || main.routerClient != nullptr)
        Refuse("Invalid server main device info");
    link->bridge = this;
    std::shared_ptr<Link> const shared = link;
    ZoApiRouter* const target = router;
    router->registerBridgingCallback([shared, target](uint8_t deviceId, Frame& frame) {
        std::lock_guard<std::recursive_mutex> lock(shared->mutex);
        if (shared->bridge != nullptr) {
            shared->bridge->BridgingFromServer(deviceId, frame);
        } else {
            AnswerError(target, frame, UnknownDevice(deviceId));
        }
    });
    mainDevice = std::move(main);
}

RouterBridge::~RouterBridge() {
    std::lock_guard<std::recursive_mutex> lock(link->mutex);
    link->bridge = nullptr;
}

void RouterBridge::RegisterClientBridgingInfo(BridgingInfo info) {
    if (info.deviceId == 0 || info.deviceOrder == 0 || info.routerClient == nullptr)
        Refuse("Trying to register an invalid sub-device info.");
    if (availableBridgingTable.count(info.deviceId) != 0)
        Refuse(DeviceText(info.deviceId, " is already registered."));
    IRouterClient* const client = info.routerClient;
    uint8_t const deviceId = info.deviceId;
    availableBridgingTable.emplace(deviceId, std::move(info));
    std::shared_ptr<Link> const shared = link;
    client->registerBridgedFrameCallback([shared, deviceId](Frame& frame) {
        std::lock_guard<std::recursive_mutex> lock(shared->mutex);
        if (shared->bridge == nullptr) return;
        MarkDevice(frame, deviceId);
        shared->bridge->BridgingFromClient(frame);
    });
}

void RouterBridge::UnregisterClientBridgingInfo(unsigned char deviceId) {
    if (availableBridgingTable.erase(deviceId) == 0) Refuse(DeviceText(deviceId, " is not found."));
}

void RouterBridge::UnregisterAllClientBridgingInfo() {
    availableBridgingTable.clear();
}

RouterBridge::BridgingTable RouterBridge::GetAllDevicesInfo() const {
    BridgingTable all = availableBridgingTable;
    all[0] = mainDevice;
    return all;
}

void RouterBridge::BridgingFromServer(unsigned int deviceId, Frame const& frame) {
    auto const found = availableBridgingTable.find(static_cast<uint8_t>(deviceId));
    if (found == availableBridgingTable.end()) {
        AnswerError(router, frame, UnknownDevice(deviceId));
        return;
    }
    // A frame the router client cannot send would otherwise leave the client waiting for an
    // answer that never comes.
    Error const sent = found->second.routerClient->sendBridgedFrame(frame);
    if (sent.error_code() != ERROR_NONE) AnswerError(router, frame, sent);
}

void RouterBridge::BridgingFromClient(Frame const& frame) {
    router->sendBridgedMsgFrame(frame);
}

void RouterBridge::AnswerError(ZoApiRouter* router, Frame const& frame, Error const& error) {
    router->sendBridgedMsgFrame(ZoApiRouter::CreateErrorFrame(
        frame.header(), error.error_code(), error.sub_error_code(), error.description()));
}

Error RouterBridge::UnknownDevice(unsigned int deviceId) {
    return ZError::fillError(
        ERROR_PROTOCOL_SERVER, INVALID_DEVICE,
        DeviceText(deviceId, " is invalid and doesn't correspond to a registered device."));
}

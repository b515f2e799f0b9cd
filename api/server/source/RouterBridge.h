// RouterBridge: joins the device's router to the sub-devices behind it.
//
// A request that the router receives for a registered non-zero device id is handed whole to that
// sub-device's router client (sendBridgedFrame); every frame that a sub-device's router client
// returns is sent on to the session named by its header word 1 (ZoApiRouter::sendBridgedMsgFrame),
// unchanged but for its device id, which becomes the sub-device's: its notifications, which it
// sends under device id 0 with keys it counts apart, reach the client told apart from the main
// device's and from every other sub-device's. The bridge also keeps the device table that the
// DeviceManager service reports: the main device under id 0 and every registered sub-device.
//
// Errors: every refusal throws Tamrix::Api::ZDetailedException with code 1 (ERROR_PROTOCOL_SERVER)
// and sub-code 52 (INVALID_DEVICE), leaving the table unchanged. A request for an unregistered
// device id, or one that the sub-device's router client cannot send (its Error, e.g. 2/50 when
// the sub-device is gone), is answered to the requesting session with an error frame, so the
// client never waits for an answer that cannot come.
//
// Lifetime: the router and the router clients keep the functions the bridge gives them, and
// nothing withdraws them. Those functions reach the bridge only while it lives: once it is
// destroyed, a frame from a router client is dropped and a bridged request is answered 1/52 (no
// device is registered any more). Destruction waits for a delivery in progress on another thread.
// The router and the router clients are not owned.
//
// Thread rules: construction, registration, BridgingFromServer and destruction run on the thread
// that polls the router. BridgingFromClient runs on the thread on which a router client delivers
// frames and calls the router without a lock: the owner serializes those deliveries with the
// polling thread (e.g. by polling the router clients from the same loop).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "api/server/source/BridgingInfo.h"
#include "api/server/source/ZoApiRouter.h"
#include "schemas/Frame.pb.h"

class RouterBridge {
public:
    using BridgingTable = std::unordered_map<uint8_t, BridgingInfo>;

    // mainDevice must have device id 0, order 0 and no router client, else throws (1/52
    // "Invalid server main device info") before anything is registered. Registers this bridge
    // as the router's bridging callback; the router throws std::runtime_error when it already
    // has one.
    RouterBridge(ZoApiRouter* router, BridgingInfo mainDevice);
    ~RouterBridge();

    RouterBridge(RouterBridge const&) = delete;
    RouterBridge& operator=(RouterBridge const&) = delete;

    // Adds a sub-device (non-zero id and order, a router client) and takes the frames its router
    // client returns. Throws 1/52 for an invalid record or an id already registered.
    void RegisterClientBridgingInfo(BridgingInfo info);
    // Forgets a sub-device; throws 1/52 when the id is not registered. Frames its router client
    // still returns are sent on.
    void UnregisterClientBridgingInfo(unsigned char deviceId);
    void UnregisterAllClientBridgingInfo();

    // The registered sub-devices (the main device is not in it).
    BridgingTable const* GetAvailableBridgingTable() const { return &availableBridgingTable; }
    // The registered sub-devices plus, under key 0, the main device.
    BridgingTable GetAllDevicesInfo() const;

    // The router's bridging callback: a request for device `deviceId` (taken to 8 bits).
    void BridgingFromServer(unsigned int deviceId, Tamrix::Api::Frame const& frame);
    // A frame returned by a sub-device, sent on as it is (the function registered with a router
    // client marks the frame with its sub-device's id first).
    void BridgingFromClient(Tamrix::Api::Frame const& frame);

private:
    struct Link;  // what the registered functions hold: the bridge while it lives

    // Answers the request `frame` with an error frame to the session named by its word 1.
    static void AnswerError(ZoApiRouter* router, Tamrix::Api::Frame const& frame,
                            Tamrix::Api::Error const& error);
    static Tamrix::Api::Error UnknownDevice(unsigned int deviceId);

    ZoApiRouter* router;
    BridgingTable availableBridgingTable;
    BridgingInfo mainDevice;
    std::shared_ptr<Link> link;
};

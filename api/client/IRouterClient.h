// Tamrix::Api::IRouterClient: the application-side sender of requests. The generated clients and
// the router bridge call it; the embedding program supplies the implementation (a sample one is in
// examples/router_client/).
//
// send() builds a request frame from the function uid (service id << 16 | function id), the
// service version (always 1) and the device id, registers it for its response and returns the
// future: get() yields the response frame or rethrows the exception stored for the request (a
// ZDetailedException for an error response). The caller bounds its wait by
// RouterClientSendOptions::timeoutMs.
//
// registerNotificationCallback() hands every notification frame of a service id to the given
// function (each client registers its NotificationHandler::call there).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "schemas/Error.pb.h"
#include "schemas/Frame.pb.h"

namespace Tamrix {
namespace Api {

// Options of one blocking call. The clients read timeoutMs (milliseconds); sendFlag and
// sendValue are the implementation's own (the sample router client ignores them).
struct RouterClientSendOptions {
    bool sendFlag = false;
    uint32_t sendValue = 0;
    uint32_t timeoutMs = 10000;
};

class IRouterClient {
public:
    virtual ~IRouterClient() = default;

    // Frames returned by a sub-device go to this function.
    virtual void registerBridgedFrameCallback(std::function<void(Frame&)> callback) = 0;

    // Every notification frame of the service id goes to this function.
    virtual void registerNotificationCallback(uint32_t serviceId,
                                              std::function<Error(Frame&)> callback) = 0;

    // Sends one request; payload is the serialized request message (empty when there is none).
    virtual std::future<Frame> send(std::string const& payload, uint32_t serviceVersion,
                                    uint32_t functionUid, uint32_t deviceId,
                                    RouterClientSendOptions const& options) = 0;

    // Sends one request; callback (may be empty) is called once with the response frame.
    virtual Error sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                                   uint32_t functionUid, uint32_t deviceId,
                                   std::function<void(Frame const&)> callback) = 0;

    // Sends a whole request frame for a sub-device, with its header as received.
    virtual Error sendBridgedFrame(Frame const& frame) = 0;
};

}  // namespace Api
}  // namespace Tamrix

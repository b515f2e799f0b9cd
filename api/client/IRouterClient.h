// Tamrix::Api::IRouterClient: the application-side sender of requests. The generated clients and
// the router bridge call it; Tamrix::Api::RouterClient (api/client/RouterClient.h) is the
// implementation applications use, and an embedding program may supply its own.
//
// send() builds a request frame from the function uid (service id << 16 | function id), the
// service version (always 1) and the device id, registers it for its response and returns the
// future: get() yields the response frame or rethrows the exception stored for the request (a
// ZDetailedException for an error response). The caller bounds its wait by
// RouterClientSendOptions::timeoutMs.
//
// registerNotificationCallback() hands every notification frame of a service id to the given
// function (each client registers its NotificationHandler::call there).
//
// The generated clients use further calls, which have plain default implementations over the
// ones above: addNotificationCallback/withdrawNotificationCallback (several clients of one
// service, withdrawn when a client goes), exchange (a blocking call whose wait includes the
// send, with a hook run on the receiving thread), sendWithTimeout (a response function with its
// own time-out that ends exactly once), connectionNumber and sessionClosings (subscriptions end
// with their connection and with their session), receivesHere (a future call made where only this
// thread could complete it) and receiveUntil (a client destroyed on the receiving thread waits for
// its notification function while that thread receives on).
// A router client that overrides them gives the clients their full guarantees.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>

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

    // Adds a function for the notification frames of the service id beside those already there
    // and returns its registration (0 where registrations cannot be withdrawn).
    virtual uint32_t addNotificationCallback(uint32_t serviceId,
                                             std::function<Error(Frame&)> callback) {
        registerNotificationCallback(serviceId, std::move(callback));
        return 0;
    }
    // Withdraws a registration of addNotificationCallback: when this returns, its function is
    // not running and never runs again. Must not be called from within that function.
    virtual void withdrawNotificationCallback(uint32_t serviceId, uint32_t registration) {
        (void)serviceId;
        (void)registration;
    }

    // On a thread that receives for this router client (receivesHere()), receives on until `done`
    // holds, so that blocking calls other threads make meanwhile get their answers; whoever sets
    // `done` need not wake this thread (it looks again every few milliseconds). A router client
    // whose owner polls it may let any thread do so, receiving while no other thread does, as a
    // blocking call would. False at once, receiving nothing, where the router client cannot
    // receive on this thread.
    virtual bool receiveUntil(std::atomic<bool> const& done) {
        (void)done;
        return false;
    }

    // How many connections to a device the router client has made so far (0 where it does not
    // count them). Read on the receiving thread, it is the connection of the frame being
    // delivered: a subscription belongs to the connection its reply came on, and ends with it.
    virtual uint64_t connectionNumber() const { return 0; }
    // How many sessions of the device `deviceId` closed on the connections so far: CloseSession
    // answers without error, or 2/50 (a sub-device's answer lost: it may have closed all the
    // same), that it delivered (a device's own session, device id 0, counts for
    // every device id: the sessions it bridged to sub-devices close with it). Read on the
    // receiving thread, it counts up to the frame being delivered: a subscription confirmed
    // before a closing of its device has ended. 0 where it does not count them.
    virtual uint64_t sessionClosings(uint32_t deviceId) const {
        (void)deviceId;
        return 0;
    }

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

    // Sends one request and waits for its answer; true with the answer in `answer`, false when
    // none came within options.timeoutMs (the request is then withdrawn and a late answer
    // dropped). An error answer, a lost connection or a failed send throws what send()'s
    // future would (ZDetailedException). `onAnswer` (may be empty) runs with an answer without
    // error before anything later is dispatched. Router clients that override this count the
    // time-out from the call's start, the send included; the default counts it from after send().
    virtual bool exchange(std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
                          uint32_t deviceId, RouterClientSendOptions const& options, Frame& answer,
                          std::function<void(Frame const&)> const& onAnswer) {
        std::future<Frame> future = send(payload, serviceVersion, functionUid, deviceId, options);
        if (future.wait_for(std::chrono::milliseconds(options.timeoutMs)) !=
            std::future_status::ready) {
            return false;
        }
        answer = future.get();
        if (onAnswer) onAnswer(answer);
        return true;
    }

    // Whether the calling thread is the one receiving for this router client (running a
    // response function, or holding the receive turn): a future made here and waited on here
    // could be completed only by this thread. False by default.
    virtual bool receivesHere() const { return false; }

    // sendWithCallback with a time-out of the call's own. Router clients that override this call
    // the function exactly once, never on the calling thread and never inside this call (also
    // when this send is the first to see the connection lost: it then returns 2/50 at once): with
    // the answer, or with an error answer 2/131 (METHOD_TIMEOUT) when none came within timeoutMs,
    // 2/50 (DEVICE_DISCONNECTED) when the connection is lost, 2/139 (SEND_FAILED) when the
    // request could not be sent. The default is sendWithCallback, whose function may never be
    // called.
    virtual Error sendWithTimeout(std::string const& payload, uint32_t serviceVersion,
                                  uint32_t functionUid, uint32_t deviceId, uint32_t timeoutMs,
                                  std::function<void(Frame const&)> callback) {
        (void)timeoutMs;
        return sendWithCallback(payload, serviceVersion, functionUid, deviceId,
                                std::move(callback));
    }
};

}  // namespace Api
}  // namespace Tamrix

// SampleRouterClient: a router client as an embedding program supplies one, built from a client
// transport, a FrameHandler and one notification function per service id. Tests, demos and
// users build on it.
//
// - Requests get 16-bit message ids from a counter that skips ids still pending (a late answer
//   to an abandoned request can then never complete a newer one).
// - A request is registered before it is sent, and the whole frame (buffer, serialization,
//   send) is done under one lock, so any thread may send.
// - The transport's receiving thread delivers responses to the FrameHandler, notifications to the
//   function of their service id and, when a bridged-frame function is set, every other frame to
//   it. Nothing thrown while dispatching leaves that thread: it is printed and the frame dropped.
// - When the transport loses its connection, every pending request fails at once with
//   ZDetailedException 2/50 (DEVICE_DISCONNECTED), and later sends fail the same way.
//
// The transport is owned; give it to the constructor unconnected. Its received-frame and
// connection-lost functions are taken over by this class.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "api/client/FrameHandler.h"
#include "api/client/IRouterClient.h"
#include "api/client/ITransportClient.h"

namespace Tamrix {
namespace Api {

class SampleRouterClient : public IRouterClient {
public:
    SampleRouterClient(std::unique_ptr<ITransportClient> transport, uint32_t callbackTimeoutMs);
    ~SampleRouterClient() override;

    SampleRouterClient(SampleRouterClient const&) = delete;
    SampleRouterClient& operator=(SampleRouterClient const&) = delete;

    bool connect(std::string const& host, uint32_t port);
    void disconnect();

    // Session id written into header word 1 of every request (16 bits; 0 by default).
    void setSessionId(uint32_t sessionId);

    void registerBridgedFrameCallback(std::function<void(Frame&)> callback) override;
    void registerNotificationCallback(uint32_t serviceId,
                                      std::function<Error(Frame&)> callback) override;
    std::future<Frame> send(std::string const& payload, uint32_t serviceVersion,
                            uint32_t functionUid, uint32_t deviceId,
                            RouterClientSendOptions const& options) override;
    Error sendWithCallback(std::string const& payload, uint32_t serviceVersion,
                           uint32_t functionUid, uint32_t deviceId,
                           std::function<void(Frame const&)> callback) override;
    Error sendBridgedFrame(Frame const& frame) override;

    // Blocking call: sends and waits options.timeoutMs for the answer. Throws
    // ZDetailedException 2/1 "Request timed out" when none comes in time, or rethrows what the
    // answer carries.
    Frame call(std::string const& payload, uint32_t functionUid,
               RouterClientSendOptions const& options, uint32_t deviceId = 0);

    ITransportClient& transport() { return *transportClient; }

private:
    // Picks the next free message id; the caller holds sendMutex.
    uint32_t nextMessageId();
    // Serializes and sends one frame; the caller holds sendMutex. Returns code 0 or the reason.
    Error sendFrame(Frame const& frame);
    Frame requestFrame(std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
                       uint32_t deviceId, uint32_t messageId) const;
    void dispatch(char const* data, uint32_t length);
    void connectionLost();

    std::unique_ptr<ITransportClient> transportClient;
    FrameHandler frameHandler;

    std::mutex sendMutex;  // guards the transport's transmit buffer, the id counter, the session
    uint32_t lastMessageId = 0;
    uint32_t sessionId = 0;
    std::atomic<bool> lost{false};

    std::mutex callbacksMutex;
    std::unordered_map<uint32_t, std::function<Error(Frame&)>> notificationCallbacks;
    std::function<void(Frame&)> bridgedFrameCallback;
};

}  // namespace Api
}  // namespace Tamrix

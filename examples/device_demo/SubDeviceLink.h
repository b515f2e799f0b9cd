// SubDeviceLink: the device demo's router client for one sub-device, over TCP, polled from the
// demo's loop (no receive thread), so the frames it returns reach the router bridge on the thread
// that polls the router.
//
// It forwards bridged request frames whole and remembers each one until the sub-device answers
// it. When the connection is lost, every request still waiting is answered at once with an error
// response 2/50 (DEVICE_DISCONNECTED, "connection to the device lost"), and later requests fail
// with the same error, so the bridge answers them too: a client never waits on a gone device.
//
// Thread rules: everything, including Poll, runs on the thread that polls the router.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <unordered_map>

#include "api/client/IRouterClient.h"
#include "api/client/TransportClientTcp.h"
#include "examples/router_client/SampleRouterClient.h"

// What --sub-device ID=HOST:PORT names.
struct SubDeviceAddress {
    uint8_t deviceId = 0;  // 1..255
    std::string host;
    uint16_t port = 0;  // 1..65535
};

// Parses "ID=HOST:PORT". False, with the reason in `error`, for anything else.
bool ParseSubDeviceAddress(std::string const& text, SubDeviceAddress& address, std::string& error);

class SubDeviceLink : public Tamrix::Api::IRouterClient {
public:
    SubDeviceLink();
    ~SubDeviceLink() override;

    SubDeviceLink(SubDeviceLink const&) = delete;
    SubDeviceLink& operator=(SubDeviceLink const&) = delete;

    bool Connect(std::string const& host, uint16_t port);
    // Receives what is ready without waiting; answers the waiting requests once the connection is
    // lost.
    void Poll();
    bool IsConnected() const { return transport->isConnected(); }

    void registerBridgedFrameCallback(std::function<void(Tamrix::Api::Frame&)> callback) override;
    void registerNotificationCallback(
        uint32_t serviceId,
        std::function<Tamrix::Api::Error(Tamrix::Api::Frame&)> callback) override;
    std::future<Tamrix::Api::Frame> send(
        std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
        uint32_t deviceId, Tamrix::Api::RouterClientSendOptions const& options) override;
    Tamrix::Api::Error sendWithCallback(
        std::string const& payload, uint32_t serviceVersion, uint32_t functionUid,
        uint32_t deviceId, std::function<void(Tamrix::Api::Frame const&)> callback) override;
    Tamrix::Api::Error sendBridgedFrame(Tamrix::Api::Frame const& frame) override;

private:
    void Returned(Tamrix::Api::Frame& frame);
    void AnswerWaiting();

    Tamrix::Api::TransportClientTcp* transport;  // owned by client
    std::unique_ptr<Tamrix::Api::SampleRouterClient> client;
    std::function<void(Tamrix::Api::Frame&)> bridged;
    // Requests sent and not answered yet, by header word 1 (session id, message id).
    std::unordered_map<uint32_t, Tamrix::Api::Header> waiting;
    uint64_t returnedFrames = 0;
};

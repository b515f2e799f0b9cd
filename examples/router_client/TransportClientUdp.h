// TransportClientUdp: the datagram counterpart of TransportClientTcp for devices whose server
// transport runs in UDP mode. Each datagram carries exactly one serialized frame, without stream
// header; frames are limited to 65507 bytes, the largest UDP payload.
//
// connect() resolves the host and fixes the peer (a connected datagram socket, so only the
// device's datagrams are received) and starts a receive thread that hands each datagram to the
// onMessage() callback. A refused datagram (nothing listens on the device's port any more)
// stops the transport and reports through onConnectionLost(). send() may be called from any
// thread; as with TCP, concurrent senders hold their own lock across getTxBuffer and send.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/client/ITransportClient.h"

namespace Tamrix {
namespace Api {

class TransportClientUdp : public ITransportClient {
public:
    static constexpr uint32_t kMaxDatagram = 65507;

    TransportClientUdp();
    ~TransportClientUdp() override;

    bool connect(std::string host, uint32_t port) override;
    void disconnect() override;
    void send(char const* data, uint32_t length) override;
    void onMessage(std::function<void(char const*, uint32_t)> callback) override;
    uint8_t* getTxBuffer(uint32_t const& size) override;
    uint32_t getMaxTxBufferSize() override { return kMaxDatagram; }
    uint32_t getHostAddress(std::string& host, uint32_t& port) override;
    void onConnectionLost(std::function<void()> callback) override;

private:
    void receiveLoop();

    std::atomic<bool> running{false};
    int socketFd = -1;
    std::mutex sendMutex;
    std::vector<uint8_t> txBuffer;
    std::vector<uint8_t> rxBuffer;
    std::function<void(char const*, uint32_t)> messageCallback;
    std::function<void()> lostCallback;
    std::thread recvThread;
    std::string host;
    uint32_t port = 0;
};

}  // namespace Api
}  // namespace Tamrix

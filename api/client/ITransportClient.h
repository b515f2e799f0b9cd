// Tamrix::Api::ITransportClient: how a router client sends frames to a device and receives them.
//
// Sending one frame takes three steps: getTxBuffer(size), write the serialized frame of exactly
// size bytes at the returned pointer, send(pointer, size). The transmit buffer is shared, so a
// caller sending from several threads holds its own lock across the three steps.
// Received frames go to the onMessage() callback, on the transport's receiving thread; the bytes
// are valid only during the call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Tamrix {
namespace Api {

class ITransportClient {
public:
    virtual ~ITransportClient() = default;

    // Opens the connection; true on success.
    virtual bool connect(std::string host, uint32_t port) = 0;
    // Stops receiving and closes the connection.
    virtual void disconnect() = 0;
    // Sends one frame written at the pointer getTxBuffer returned; throws std::runtime_error on
    // failure.
    virtual void send(char const* data, uint32_t length) = 0;
    // Sets the received-frame callback.
    virtual void onMessage(std::function<void(char const*, uint32_t)> callback) = 0;
    // Where to write a frame of size bytes; null when no buffer of that size can be had.
    virtual uint8_t* getTxBuffer(uint32_t const& size) = 0;
    // Largest frame size a caller may request.
    virtual uint32_t getMaxTxBufferSize() = 0;
    // Host text and port of the last successful connect; returns the port.
    virtual uint32_t getHostAddress(std::string& host, uint32_t& port) = 0;

    // Sets the function called once, on the receiving thread, when the connection is lost
    // (the peer closed it, a receive failed or the stream broke); not called by disconnect().
    // Transports that cannot tell ignore it.
    virtual void onConnectionLost(std::function<void()> callback) { (void)callback; }
};

}  // namespace Api
}  // namespace Tamrix

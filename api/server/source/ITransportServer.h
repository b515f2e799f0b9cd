// ITransportServer: what the router needs of a device-side transport (TCP or UDP server).
//
// Sending one frame: GetTxBuffer(&size) with the frame's length in `size`; the transport
// returns where to write it (null when it cannot) and sets `size` to the room there. The caller
// writes the frame only when it fits, then calls Send with that address and the frame's length.
// Every call comes from the thread that polls the router.
#pragma once

#include <cstdint>
#include <functional>

#include "api/server/source/ClientConnectionHandle.h"

class ITransportServer {
public:
    using Receiver = std::function<void(ClientConnectionHandle const&, unsigned char*, int)>;

    virtual ~ITransportServer() = default;

    // Sends `length` bytes written at `data`, an address returned by GetTxBuffer. The status is
    // the transport's own; the router ignores it.
    virtual int Send(ClientConnectionHandle const& connection, char* data, int length) = 0;
    // Stores the function called once per received frame (connection, bytes, count).
    virtual void OnMessage(Receiver receiver) = 0;
    // One receive step; received frames reach the stored receiver.
    virtual void Process() = 0;
    // In: bytes needed. Out: room at the returned address. Null when no buffer can be given.
    virtual uint8_t* GetTxBuffer(unsigned long* size) = 0;
    virtual int CloseConnection(ClientConnectionHandle const& connection) = 0;
};

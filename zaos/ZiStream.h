// ZiStream: a byte stream that can be polled for received bytes and fed bytes to send.
//
// Implemented by the socket (ZoSocket) and the telnet stream (ZoTelnet); the stream bridge
// (ZoStreamBridge) pumps bytes between two of them. Neither operation waits for long: both are
// meant to be called from a periodic loop.
//   ReceiveBuffer: moves up to `size` received bytes into `buffer`; the count, 0 when nothing came.
//   TransmitBuffer: sends up to `length` bytes; the count taken, 0 when nothing was taken. A
//     negative result means the send failed (the bridge retries it); our streams never give one.
// Thread rules: a stream is used by one thread at a time.
#pragma once

#include <cstdint>

class ZiStream {
public:
    virtual int32_t ReceiveBuffer(uint8_t* buffer, uint32_t size) = 0;
    virtual int32_t TransmitBuffer(uint8_t* data, uint32_t length) = 0;
    virtual ~ZiStream() = default;
};

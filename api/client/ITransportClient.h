// Tamrix::Api::ITransportClient: how a router client sends frames to a device and receives them.
//
// Sending one frame takes three steps: getTxBuffer(size), write the serialized frame of exactly
// size bytes at the returned pointer, send(pointer, size). The transmit buffer is shared, so a
// caller sending from several threads holds its own lock across the three steps.
// Received frames go to the onMessage() callback, on the thread that receives; the bytes are
// valid until the callback returns or receives again.
//
// Receiving happens either on a thread of the transport's own, or in processReceive() steps made
// by its owner. A router client asks the transport to hand receiving over (handOverReceiving),
// connected or not, so that the thread waiting for an answer can receive it itself (see
// ReceiveTurn); a transport that cannot keeps its thread, with the limits RouterClient.h names.
// Such a transport may be handed over connected, its thread delivering: onMessage() and
// onConnectionLost() must then be safe to call while that thread runs, the new function taking
// over from a later delivery on (the library's transports do this).
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tamrix {
namespace Api {

// What send() and sendBefore() throw when there is no connection to send on: never made,
// closed, lost, or lost by this very send's failure. Unlike any other failure, it says nothing
// about the frame.
class TransportNotConnected : public std::runtime_error {
public:
    explicit TransportNotConnected(std::string const& what = "not connected !!!")
        : std::runtime_error(what) {}
};

class ITransportClient {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    // Result of processReceive() on a transport that is not running.
    static constexpr int32_t kNotRunning = -49;

    virtual ~ITransportClient() = default;

    // Opens the connection; true on success.
    virtual bool connect(std::string host, uint32_t port) = 0;
    // Stops receiving and closes the connection.
    virtual void disconnect() = 0;
    // Sends one frame written at the pointer getTxBuffer returned; throws TransportNotConnected
    // without a connection, std::runtime_error on another failure.
    virtual void send(char const* data, uint32_t length) = 0;
    // Sets the received-frame callback.
    virtual void onMessage(std::function<void(char const*, uint32_t)> callback) = 0;
    // Where to write a frame of size bytes; null when no buffer of that size can be had.
    virtual uint8_t* getTxBuffer(uint32_t const& size) = 0;
    // Largest frame size a caller may request.
    virtual uint32_t getMaxTxBufferSize() = 0;
    // Host text and port of the last successful connect; returns the port.
    virtual uint32_t getHostAddress(std::string& host, uint32_t& port) = 0;

    // Sets the function called once when the connection is lost (the peer closed it, a send or
    // receive failed or the stream broke), inside the send or receive step that found it, before
    // that step returns; a report from the transport's own receive thread ends before connect()
    // or disconnect() return. Not called by disconnect(). Transports that cannot tell ignore it.
    virtual void onConnectionLost(std::function<void()> callback) { (void)callback; }

    // Bounds of connect() and of send() (sends without a deadline of their own), in
    // milliseconds. Transports whose connect and send never wait ignore them.
    virtual void setTimeoutsMs(uint32_t connectMs, uint32_t sendMs) {
        (void)connectMs;
        (void)sendMs;
    }

    // Sends like send() but gives up at the deadline: false when the frame could not be handed
    // to the system whole by then. The stream stays in step (a frame is either not sent at all,
    // or its rest goes out before the next one). Throws like send() on failure.
    virtual bool sendBefore(char const* data, uint32_t length, Deadline deadline) {
        (void)deadline;
        send(data, length);
        return true;
    }

    // How far a frame got: all of it handed to the system; none of it, ever (nothing went out and
    // nothing of it is kept); part of it (its rest goes out before the next frame).
    enum class Sent { kWhole, kNothing, kPart };
    // Sends like sendBefore() with two bounds: the frame's first byte goes out by `startBy` or
    // the frame is not sent at all (kNothing); a frame begun is sent on until `finishBy` (not
    // before `startBy`), and kPart tells that its rest was still waiting then. Throws like
    // send(). By default sendBefore() until `startBy`, whose false may hide a frame begun: it
    // counts as kPart, never as kNothing.
    virtual Sent sendWithin(char const* data, uint32_t length, Deadline startBy,
                            Deadline finishBy) {
        (void)finishBy;
        return sendBefore(data, length, startBy) ? Sent::kWhole : Sent::kPart;
    }

    // Connects like connect() but gives up at the deadline, its name lookup included, when that
    // comes before the transport's own bound (by default the deadline is ignored).
    virtual bool connectBefore(std::string host, uint32_t port, Deadline deadline) {
        (void)deadline;
        return connect(std::move(host), port);
    }

    // True while frames are received on a thread of the transport's own.
    virtual bool receivesOnOwnThread() const { return true; }
    // Asks the transport, connected or not, to receive on no thread of its own from now on: a
    // receive thread that runs ends (the call returns once it has), the connection stays, and
    // the owner makes every receive step with processReceive(). False when the transport cannot
    // (it then keeps its thread). Not called on the transport's receive thread.
    virtual bool handOverReceiving() { return false; }
    // One receive step waiting at most waitUs microseconds; delivers every frame completed in it.
    // 0 when nothing was ready or frames were delivered, 1 when bytes came but no frame
    // completed, negative after a failure, kNotRunning when not connected.
    virtual int32_t processReceive(long waitUs) {
        (void)waitUs;
        return -ENOTSUP;
    }
    // Cuts the wait of the receive step in progress, or of the next one, short. Any thread.
    virtual void interruptReceive() {}
    // Stops the transport as disconnect() does, from any thread and at once: it waits for no
    // thread (a receive thread of its own ends after its step; disconnect() waits for that), a
    // send or receive step waiting on the connection returns, failing, and a connect() in
    // progress, its name lookup included, returns false. No loss is reported. Transports whose
    // waits cannot be cut ignore it.
    virtual void cutShort() {}
};

}  // namespace Api
}  // namespace Tamrix

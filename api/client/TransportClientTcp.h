// Tamrix::Api::TransportClientTcp: one TCP connection from an application to a device's server
// transport. Frames travel as stream units: 8-byte token, 32-bit big-endian frame length, frame.
//
// Receiving runs either on an internal thread started by connect() (useInternalRecvThread true)
// or in processReceive() steps made by the application or a router client; handOverReceiving()
// moves a transport from the first to the second at any time, connected or not. A step reads
// what the socket holds (stream headers and frames together), waiting for bytes only when none
// are there yet, and delivers every frame it completed to the onMessage() callback on its own
// thread. The callbacks may be set at any time, also while the receive thread runs (from its
// next step on); the callback may make a nested receive step on the same thread. The receive buffer
// grows to hold one large frame and shrinks back once it is delivered; what a connection received
// belongs to it, so a new connection starts with nothing held.
//
// Waits are bounded: connect() gives up after connectTimeoutMs (the name lookup included, which
// runs on as ResolveIpv4Before in ClientSocket.h says), send() after sendTimeoutMs,
// connectBefore(), sendBefore() and sendWithin() also at their deadlines, without ever holding a
// lock beyond them; cutShort() ends them at once. A frame none of whose bytes went out by then is
// not sent at all, ever; one that was only partly written is completed before the next one, so
// the stream stays in step.
//
// A lost connection (the server closed it, a receive or send failed, the stream announced a
// frame above getMaxTxBufferSize(), or memory for an announced frame could not be had) stops the
// transport at once: the descriptor is closed, send() throws TransportNotConnected,
// processReceive() returns -49, and the onConnectionLost() function runs once, inside the send
// or receive step that found the loss. The stop is made under the lock connect() opens a
// connection under, so the loss of an old connection never stops a new one; its report may
// still run after another thread's connect() returned (RouterClient keeps its connect() apart
// from its sends and receive steps, so it never meets such a report). disconnect() closes the
// descriptor too and does not report; it may be called from any thread, also while another one
// sends or receives, and never waits for them (in thread mode it waits for the receive thread,
// which it wakes, to end its step; cutShort() does all else that disconnect() does, and ends a
// connect() in progress).
//
// connect() and disconnect() may also be called from the callbacks, on the receiving thread: a
// reconnect made there goes on receiving on that thread, so one receive thread runs at a time,
// and none outlives the transport. One thread at a time connects or disconnects; the destructor
// must not run on the receive thread.
//
// Threads: send()/sendBefore()/sendWithin() may be called from any thread (serialized over the
// whole unit); getTxBuffer() is not locked, so concurrent senders hold their own lock across
// getTxBuffer, writing and send. One thread at a time receives; receiving and sending may overlap.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/client/ITransportClient.h"
#include "api/client/ReceiveThread.h"
#include "api/client/ReplaceableFunction.h"
#include "api/common/TamrixTcpUtilities.h"
#include "zaos/net/ZoWait.h"

namespace Tamrix {
namespace Api {

class TransportClientTcp : public ITransportClient {
public:
    // Largest frame accepted or sent: the stream's limit (16 MiB).
    static constexpr uint32_t kMaxFrameSize{TamrixTcpUtilities::kMaxFrameLength};
    // Wait of one step of the internal receive thread, in microseconds.
    static constexpr long kThreadWaitUs = 500000;

    explicit TransportClientTcp(bool useInternalRecvThread);
    ~TransportClientTcp() override;

    TransportClientTcp(TransportClientTcp const&) = delete;
    TransportClientTcp& operator=(TransportClientTcp const&) = delete;

    // Resolves host (name or dotted address), connects within connectTimeoutMs and, in thread
    // mode, starts the receive thread. A connected transport disconnects first. False (with a
    // printed reason) when the host does not resolve, the socket cannot be created or the
    // connection fails or times out.
    bool connect(std::string host, uint32_t port) override;
    // As connect(), giving up at the deadline when it comes before connectTimeoutMs.
    bool connectBefore(std::string host, uint32_t port, Deadline deadline) override;
    void disconnect() override;
    // Throws TransportNotConnected when not connected or when the send failed (which loses the
    // connection), std::runtime_error when the unit could not be handed to the system within
    // sendTimeoutMs.
    void send(char const* data, uint32_t length) override;
    bool sendBefore(char const* data, uint32_t length, Deadline deadline) override;
    Sent sendWithin(char const* data, uint32_t length, Deadline startBy,
                    Deadline finishBy) override;
    void onMessage(std::function<void(char const*, uint32_t)> callback) override;
    // Null when size exceeds getMaxTxBufferSize() or the buffer cannot grow to 12 + size bytes.
    uint8_t* getTxBuffer(uint32_t const& size) override;
    uint32_t getMaxTxBufferSize() override { return kMaxFrameSize; }
    uint32_t getHostAddress(std::string& host, uint32_t& port) override;
    void onConnectionLost(std::function<void()> callback) override;

    bool receivesOnOwnThread() const override { return useInternalRecvThread; }
    // Ends thread mode, connected or not: a running receive thread finishes its step and ends
    // (this waits for it), the connection stays, and processReceive() steps receive from now
    // on. Always true. Not on the receive thread, nor while another thread connects.
    bool handOverReceiving() override;
    void interruptReceive() override;
    void cutShort() override;

    // One receive step waiting at most `wait` (normalised: microseconds beyond a second carry
    // over, a negative wait is 0), for transports without internal thread. Returns 0 when
    // nothing was ready or frames were delivered, 1 when bytes were read but no frame completed,
    // minus the error number after a failure (the transport then stops; -EMSGSIZE for a frame
    // above the limit, -ENOMEM for one that cannot be buffered), and kNotRunning when stopped.
    // Throws ZDetailedException 2/1 in thread mode.
    int32_t processReceive(timeval wait);
    int32_t processReceive(long waitUs) override;

    bool isConnected() const { return connected.load(); }
    // Bytes the connection's receive buffer holds room for (0 without a connection). Call it
    // on the receiving thread or while nothing receives.
    size_t receiveCapacity();
    // Bytes the transmit buffer holds (stream header included). Call it while nothing sends.
    uint32_t transmitCapacity() const { return txCapacity; }

    // Bounds of connect() and send(), in milliseconds (defaults 5000 and 10000).
    void setConnectTimeoutMs(uint32_t ms) { connectTimeoutMs = ms; }
    void setSendTimeoutMs(uint32_t ms) { sendTimeoutMs = ms; }
    void setTimeoutsMs(uint32_t connectMs, uint32_t sendMs) override {
        connectTimeoutMs = connectMs;
        sendTimeoutMs = sendMs;
    }

private:
    // The descriptor and the stream state (held received bytes, unsent rest of a unit) of one
    // connection; both end with it.
    struct Connection;

    int32_t receiveStep(long waitUs);
    // Reads what the socket holds and delivers the frames completed; false when nothing came.
    bool receiveAvailable(std::shared_ptr<Connection>& connection, int32_t& result);
    void receiveThread(std::atomic<bool>& run);
    std::shared_ptr<Connection> currentConnection();
    // Ends the connection `lost` belongs to, when it is still the current one: stop, close,
    // report once.
    void connectionLost(std::shared_ptr<Connection> lost);
    int32_t failed(std::shared_ptr<Connection> lost, int error);
    // Writes the queued rest of a unit, waiting for room until the deadline; false on the
    // deadline. Throws when the socket failed.
    static bool flushBefore(Connection& connection, Deadline deadline);
    // Sends the unit on the connection (see sendWithin); throws when the socket failed.
    static Sent sendUnit(Connection& connection, uint8_t const* unit, size_t total,
                         Deadline startBy, Deadline finishBy);

    std::atomic<bool> connected{false};
    std::atomic<uint64_t> cuts{0};  // cutShort() calls so far; changed under socketMutex
    std::atomic<bool> running{true};
    std::atomic<bool> useInternalRecvThread;  // cleared by handOverReceiving()
    uint32_t connectTimeoutMs = 5000;
    uint32_t sendTimeoutMs = 10000;

    std::mutex socketMutex;  // guards `connection` (the pointer, not the connection's use)
    std::shared_ptr<Connection> connection;
    ZoWakeEvent wake;  // cuts a receive wait short

    std::timed_mutex sendMutex;  // serializes units; held at most until a send's deadline
    uint8_t* txBuffer = nullptr;
    uint32_t txCapacity = 0;
    TamrixTcpUtilities tcpUtilities;

    ReplaceableFunction<void(char const*, uint32_t)> messageCallback;
    ReplaceableFunction<void()> lostCallback;
    std::string host;
    uint32_t port = 0;
    ReceiveThread receiver;  // last: its thread uses the members above
};

}  // namespace Api
}  // namespace Tamrix

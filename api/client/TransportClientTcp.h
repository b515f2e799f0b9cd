// Tamrix::Api::TransportClientTcp: one TCP connection from an application to a device's server
// transport. Frames travel as stream units: 8-byte token, 32-bit big-endian frame length, frame.
//
// Receiving runs either on an internal thread started by connect() (useInternalRecvThread true)
// or in the application's calls of processReceive(), one receive step per call. Each complete
// frame goes to the onMessage() callback on that thread; set the callback before connect().
//
// A lost connection (the server closed it, a receive failed, or the stream announced a frame
// above getMaxTxBufferSize()) stops the transport at once: the descriptor is closed, send()
// throws "not connected !!!", processReceive() returns -49, and the onConnectionLost() function
// runs once on the receiving thread. disconnect() closes the descriptor too and does not report.
//
// Threads: send() may be called from any thread (serialized by a mutex over the whole unit);
// getTxBuffer() is not locked, so concurrent senders hold their own lock across getTxBuffer,
// writing and send. connect()/disconnect() must not be called from the received-frame callback.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "api/client/ITransportClient.h"
#include "api/common/TamrixTcpUtilities.h"

namespace Tamrix {
namespace Api {

class TransportClientTcp : public ITransportClient {
public:
    // Result of processReceive() on a transport that is not running.
    static constexpr int32_t kNotRunning = -49;
    // Largest frame accepted or sent (16 MiB).
    static constexpr uint32_t kMaxFrameSize = 16u * 1024u * 1024u;
    // Wait of one step of the internal receive thread, in microseconds.
    static constexpr long kThreadWaitUs = 500000;

    explicit TransportClientTcp(bool useInternalRecvThread);
    ~TransportClientTcp() override;

    TransportClientTcp(TransportClientTcp const&) = delete;
    TransportClientTcp& operator=(TransportClientTcp const&) = delete;

    // Resolves host (name or dotted address), connects and, in thread mode, starts the receive
    // thread. A connected transport disconnects first. False (with a printed reason) when the
    // host does not resolve, the socket cannot be created or the connection fails.
    bool connect(std::string host, uint32_t port) override;
    void disconnect() override;
    void send(char const* data, uint32_t length) override;
    void onMessage(std::function<void(char const*, uint32_t)> callback) override;
    // Null when size exceeds getMaxTxBufferSize() or the buffer cannot grow to 12 + size bytes.
    uint8_t* getTxBuffer(uint32_t const& size) override;
    uint32_t getMaxTxBufferSize() override { return kMaxFrameSize; }
    uint32_t getHostAddress(std::string& host, uint32_t& port) override;
    void onConnectionLost(std::function<void()> callback) override;

    // One receive step waiting at most `wait`, for transports without internal thread.
    // Returns 0 when nothing was ready or one frame was delivered, 1 when bytes were read but no
    // frame completed, minus the error number after a failure (the transport then stops), and
    // kNotRunning when stopped. Throws ZDetailedException 2/1 in thread mode.
    int32_t processReceive(timeval wait);
    int32_t processReceive(long waitUs);

    bool isConnected() const { return connected.load(); }

private:
    int32_t callReceiveFrom();
    void receiveThread(std::atomic<bool>& run);
    // Ends a connection that failed under us: stop, close, report once.
    void connectionLost();
    int32_t peerClosed();
    void closeSocket();
    void resetReceiveState();

    std::atomic<bool> connected{false};
    std::atomic<bool> running{true};
    bool useInternalRecvThread;
    int socketFd = -1;
    std::mutex sendMutex;  // also guards closing socketFd against a concurrent send
    timeval receiveTimeout{0, 500000};

    bool headerReceived = false;
    uint32_t received = 0;
    uint32_t remaining = 0;
    uint8_t* txBuffer = nullptr;
    uint8_t* rxBuffer = nullptr;
    uint32_t rxCapacity = 0;
    uint32_t txCapacity = 0;
    TamrixTcpUtilities tcpUtilities;

    std::function<void(char const*, uint32_t)> messageCallback;
    std::function<void()> lostCallback;
    std::thread recvThread;
    std::string host;
    uint32_t port = 0;
};

}  // namespace Api
}  // namespace Tamrix

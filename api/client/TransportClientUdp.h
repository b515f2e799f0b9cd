// Tamrix::Api::TransportClientUdp: the datagram counterpart of TransportClientTcp for devices
// whose server transport runs in UDP mode. Each datagram carries exactly one serialized frame,
// without stream header; frames are limited to 65507 bytes, the largest UDP payload.
//
// connect() resolves the host and fixes the peer (a connected datagram socket, so only the
// device's datagrams are received). Receiving runs on a thread of the transport's own, started
// by connect(), or, after handOverReceiving() or when built with useInternalRecvThread false, in
// processReceive() steps of its owner; each datagram goes to the onMessage() callback (which,
// like the loss callback, may be set at any time, from the next step on). A step
// delivers kDatagramsPerStep datagrams at most and ends once the transport stops, so a device
// flooding the socket cannot hold the receiving thread. A refused datagram (nothing listens on
// the device's port any more), seen by a receive step or a send, whichever comes first, stops
// the transport and reports through onConnectionLost(), when the refused socket is still the
// transport's (not after a disconnect or a new connect).
// send() may be called from any thread; as with TCP, concurrent senders hold their own lock
// across getTxBuffer and send. disconnect() never waits for a sender or for a step of the owner
// (its own receive thread it wakes and waits for). As with TCP, connect() and disconnect() may be
// called from the callbacks: a reconnect there goes on receiving on that thread; one thread at a
// time connects or disconnects, and the destructor must not run on the receive thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client/ClientSocket.h"
#include "api/client/ITransportClient.h"
#include "api/client/ReceiveThread.h"
#include "api/client/ReplaceableFunction.h"
#include "zaos/net/ZoWait.h"

namespace Tamrix {
namespace Api {

class TransportClientUdp : public ITransportClient {
public:
    static constexpr uint32_t kMaxDatagram = 65507;
    // Datagrams one receive step delivers at most.
    static constexpr size_t kDatagramsPerStep = 32;

    explicit TransportClientUdp(bool useInternalRecvThread = true);
    ~TransportClientUdp() override;

    TransportClientUdp(TransportClientUdp const&) = delete;
    TransportClientUdp& operator=(TransportClientUdp const&) = delete;

    // Looks host up within connectTimeoutMs (default 5000; as ResolveIpv4Before in ClientSocket.h
    // says) and fixes the peer; false when it does not resolve in time or the socket cannot be had.
    bool connect(std::string host, uint32_t port) override;
    // As connect(), giving up at the deadline when it comes first.
    bool connectBefore(std::string host, uint32_t port, Deadline deadline) override;
    void disconnect() override;
    // Throws TransportNotConnected when not connected or when the device refused the datagram
    // (which loses the connection), std::runtime_error on another failure.
    void send(char const* data, uint32_t length) override;
    void onMessage(std::function<void(char const*, uint32_t)> callback) override;
    uint8_t* getTxBuffer(uint32_t const& size) override;
    uint32_t getMaxTxBufferSize() override { return kMaxDatagram; }
    uint32_t getHostAddress(std::string& host, uint32_t& port) override;
    void onConnectionLost(std::function<void()> callback) override;

    bool receivesOnOwnThread() const override { return useInternalRecvThread; }
    // As TransportClientTcp's: ends thread mode, connected or not (waiting for a running
    // receive thread to end its step); always true. Not on the receive thread, nor while another
    // thread connects.
    bool handOverReceiving() override;
    // One step: waits at most waitUs for a datagram and delivers those that are there, up to
    // kDatagramsPerStep, until the transport stops or connects anew. 0 after the wait or the
    // deliveries, kNotRunning when not connected, minus the error number when the device refused
    // a datagram (the transport then stops).
    int32_t processReceive(long waitUs) override;
    void interruptReceive() override { wake.Signal(); }
    // disconnect() but for the wait for the receive thread; ends a connect() in progress (its
    // name lookup).
    void cutShort() override;
    void setTimeoutsMs(uint32_t connectMs, uint32_t sendMs) override {
        (void)sendMs;  // a datagram is handed over at once or refused
        connectTimeoutMs = connectMs;
    }

private:
    void receiveLoop();
    // The device refused a datagram: stops the transport and reports the loss once, when
    // `failed` is still its socket.
    void lose(std::shared_ptr<ClientSocket> const& failed);
    std::shared_ptr<ClientSocket> currentSocket();

    std::atomic<bool> running{false};
    std::atomic<uint64_t> cuts{0};  // cutShort() calls so far; changed under socketMutex
    std::atomic<uint32_t> connectTimeoutMs{5000};
    std::atomic<bool> useInternalRecvThread;  // cleared by handOverReceiving()
    std::mutex socketMutex;  // guards `socket`, and `running` while a socket is set or stopped
    std::shared_ptr<ClientSocket> socket;
    ZoWakeEvent wake;
    std::mutex sendMutex;
    std::vector<uint8_t> txBuffer;
    std::vector<uint8_t> rxBuffer;
    ReplaceableFunction<void(char const*, uint32_t)> messageCallback;
    ReplaceableFunction<void()> lostCallback;
    std::string host;
    uint32_t port = 0;
    ReceiveThread receiver;  // last: its thread uses the members above
};

}  // namespace Api
}  // namespace Tamrix

// TransportServerZaos: the device-side transport of the remote interface over ZoSocket.
//
// TCP mode: one listening socket and one accepted socket per client; frames travel as stream
// units (8-byte token, 32-bit big-endian length, frame). UDP mode: one socket for all peers,
// one frame per datagram. Every client or peer gets a ClientConnectionHandle whose connection id
// is never 0. Complete frames go to the OnMessage callback (the router), which must be done with
// the bytes when it returns; outgoing frames are written into one transmit buffer shared by all
// connections (GetTxBuffer, write, Send - with no other frame prepared in between).
//
// No thread of its own: the owner's loop calls Process() (through ZoApiRouter::ProcessReceive).
// A pass accepts at most one TCP client (one attempt per accept interval, 500 ms by default),
// and advances each connection by at most one frame, each receive waiting at most recvTimeout
// microseconds.
//
// What a peer does cannot stall or end the device program:
// - a stream header announcing more than 16 MiB closes that connection only;
// - sends never block: a client that stops reading costs at most 100 consecutive waits of
//   sendTimeout (and never more than kSendBudgetMs per frame); a TCP frame abandoned after part
//   of it went out closes the connection (at the next pass) instead of desynchronising the stream;
// - UDP peers idle for longer than the peer idle time-out (5 minutes by default) are removed,
//   and at most kMaxUdpPeers are kept (the least recently active one makes room);
// - a frame completed while no message callback is set is dropped.
// Connections go through CloseConnection(), which runs the closed-connection callback first;
// owners wire it to ZoApiRouter::RemoveSessionInfo.
//
// Thread rules: one thread (the owner's loop) makes every call. Nothing is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/common/TamrixTcpUtilities.h"
#include "api/server/source/ClientConnectionHandle.h"
#include "api/server/source/ITransportServer.h"
#include "zaos/ZoSocket.h"

class TransportServerZaos : public ITransportServer {
public:
    // Largest frame a UDP datagram carries.
    static constexpr uint32_t kMaxUdpFrame = 65507;
    // Upper bound of the time one Send may spend on a frame.
    static constexpr uint32_t kSendBudgetMs = 2000;
    // Consecutive writability waits without progress after which a frame is abandoned.
    static constexpr uint32_t kMaxSendTimeouts = 100;
    static constexpr size_t kMaxUdpPeers = 1024;
    static constexpr uint32_t kDefaultAcceptIntervalMs = 500;
    static constexpr uint32_t kDefaultUdpPeerIdleTimeoutMs = 300000;

    struct tConfiguration {
        tConfiguration() = default;

        bool reservedFlag = true;       // not read
        uint32_t txBufferSize = 65507;  // shared transmit buffer, bytes (TCP: grows as needed)
        uint32_t rxBufferSize = 65507;  // each receive buffer, bytes
        ZoSocket::eType socketType = ZoSocket::UDP;
        uint32_t reservedValue = 10000;  // not read
        uint32_t port = 10000;           // low 16 bits are used
        uint64_t recvTimeout = 50;       // readability wait of each receive, microseconds
        uint64_t sendTimeout = 50;       // writability wait of each send attempt, microseconds
        uint8_t reservedAddress[4] = {0, 0, 0, 0};  // not read
        // Address to bind, copied as it stands into the host-order ipv4 field: on little-endian
        // targets 127.0.0.1 is stored as the bytes 1, 0, 0, 127. All zero: any address.
        uint8_t bindAddress[4] = {0, 0, 0, 0};
        uint32_t reservedNumber = 1;  // not read
    };

    // The state of one socket.
    struct tConnection {
        tConnection() = default;
        ~tConnection();
        tConnection(tConnection const&) = delete;
        tConnection& operator=(tConnection const&) = delete;

        std::unique_ptr<ZoSocket> socket;
        uint8_t* rxBuffer = nullptr;  // TCP client: stream header + frame; listener: datagrams
        uint8_t* txBuffer = nullptr;  // listener only: the shared transmit buffer
        uint32_t remaining = 0;       // bytes of the current frame still expected
        uint32_t received = 0;        // bytes received in the current stage
        uint32_t payloadLength = 0;   // frame length of the current stream header
        uint32_t rxCapacity = 0;
        uint32_t reserved = 0;
        bool headerReceived = false;
        std::chrono::steady_clock::time_point lastActivity;  // UDP peers: last datagram
    };

    using ClosedCallback = std::function<void(ClientConnectionHandle)>;

    // Binds and, in TCP mode, listens. Throws std::runtime_error "Bad socket initialization"
    // when the socket cannot be created or bound.
    TransportServerZaos();
    explicit TransportServerZaos(tConfiguration const& configuration);
    ~TransportServerZaos() override;

    TransportServerZaos(TransportServerZaos const&) = delete;
    TransportServerZaos& operator=(TransportServerZaos const&) = delete;

    // 0 when no connection has the handle's id, else 1 (also when sending failed; failures are
    // printed).
    int Send(ClientConnectionHandle const& handle, char* data, int length) override;
    void OnMessage(Receiver callback) override;
    void Process() override;
    // In: frame length. Out: room at the returned address (UDP: always 65507; TCP: the buffer
    // grows to hold frames up to 16 MiB).
    uint8_t* GetTxBuffer(unsigned long* size) override;
    // 0 when no connection has the handle's id; otherwise runs the closed-connection callback,
    // removes the connection (closing its socket) and returns 1.
    int CloseConnection(ClientConnectionHandle const& handle) override;

    // Replaces the closed-connection callback; an empty function leaves none.
    void RegisterOnConnectionClosedCallback(ClosedCallback callback);
    // The default closed-connection callback: prints the connection's information text.
    void OnClosedConnectionCallback(ClientConnectionHandle const& handle);

    // Pacing of TCP accepts, in milliseconds (500 by default).
    void SetAcceptIntervalMs(uint32_t intervalMs) { acceptIntervalMs = intervalMs; }
    // Time after which a silent UDP peer is removed, in milliseconds.
    void SetUdpPeerIdleTimeoutMs(uint32_t timeoutMs) { udpPeerIdleTimeoutMs = timeoutMs; }

    // The port actually bound (useful when the configuration asked for port 0).
    uint16_t GetBoundPort() const;
    size_t GetConnectionCount() const { return connections.size(); }

    // "type=TCP;ip=192.168.1.10;port=123"
    static std::string GetConnectionInfoString(ZoSocket::eType type, ZoSocket::tNetAddr address);
    uint32_t GetNextConnectionId();

protected:
    void InitializeConnection();
    std::atomic<uint32_t> connectionCounter{0};  // last connection id handed out
    // The table entry of the first connection whose socket records this address and port.
    std::pair<ClientConnectionHandle, std::unique_ptr<tConnection>>* FindExistingConnectionHandle(
        ZoSocket::tNetAddr const& address);
    void ManageTcpInterface();
    void ManageUdpInterface();

private:
    using Entry = std::pair<ClientConnectionHandle, std::unique_ptr<tConnection>>;

    Entry* FindById(uint32_t connectionId);
    void AcceptTcpClient();
    // One pass of a TCP connection's receive state; false when the connection must go.
    bool ReceiveTcp(Entry& entry);
    bool SendTcp(tConnection& connection, uint8_t* unit, uint64_t total);
    void SendUdp(tConnection& peer, char* data, int length);
    void ForgetIdleUdpPeers();
    Entry& AddUdpPeer(ZoSocket::tNetAddr const& peer);
    void Deliver(ClientConnectionHandle const& handle, uint8_t* data, uint32_t length);

    bool initialized = false;
    tConfiguration configuration;
    TamrixTcpUtilities tcpUtilities;
    std::unique_ptr<tConnection> listeningConnection;
    std::vector<Entry> connections;
    Receiver messageCallback;
    ClosedCallback closedCallback;

    uint32_t acceptIntervalMs = kDefaultAcceptIntervalMs;
    uint32_t udpPeerIdleTimeoutMs = kDefaultUdpPeerIdleTimeoutMs;
    uint32_t txCapacity = 0;  // allocated size of the shared transmit buffer
    std::chrono::steady_clock::time_point lastIdleSweep;
};

// TransportServerZaos: the device-side transport of the remote interface over ZoSocket.
//
// TCP mode: one listening socket and one accepted socket per client; frames travel as stream
// units (8-byte token, 32-bit big-endian length, frame). UDP mode: one socket for all peers,
// one frame per datagram. Every client or peer gets a ClientConnectionHandle whose connection id
// is never 0. Complete frames go to the OnMessage callback (the router), which must be done with
// the bytes when it returns; outgoing frames are written into one transmit buffer shared by all
// connections (GetTxBuffer, write, Send - with no other frame prepared in between).
//
// Event-driven, no thread of its own: the owner's loop calls Process() (through
// ZoApiRouter::ProcessReceive) or ProcessUntil(deadline). A pass waits once on all sockets at
// once (ZoPoller) until one is ready, a timer of the transport is due or the wait ends, then
// serves only the ready ones: it accepts every pending TCP client, reads what each ready
// connection holds and delivers every complete frame, and writes what waits for peers that can
// take it. Time-outs count only time the loop gave a peer (ServedUpTo): after a pass held long
// by a handler, what became ready meanwhile is served before anyone is judged.
// Process() waits at most recvTimeout microseconds (50 by default); a device loop that
// has nothing else to do waits with ProcessUntil and sleeps while idle. Other descriptors of the
// device loop (sub-device links) join the same wait through Poller().
//
// What a peer can take of the device is bounded (tLimits, defaults below):
// - connections: at most maxConnections (the listen backlog holds as many, so that a burst of
//   connects waits for the next pass); a TCP client beyond it is closed at once, a UDP source
//   beyond it gets no peer (the least recently active peer without an opened session makes
//   room). With a session query set (sessions required), a connection that has opened no session
//   sessionOpenTimeoutMs after it came is closed, and a UDP peer holding an opened session is
//   never evicted for another source;
// - receive memory: a frame announced above maxRequestBytes closes the connection before
//   anything is allocated for it; receive buffers grow to one large frame and shrink back;
// - sends never block: what the socket does not take waits in the connection's queue (at most
//   maxQueuedBytes); a connection whose queue cannot take a frame, or makes no progress for
//   sendStallTimeoutMs, is closed - a frame is never cut in the middle of the stream. A TCP
//   client that ends its stream (shuts its sending side) still gets what waits for it, within
//   the same bounds, and is closed once it went out;
// - UDP: a peer is created only for a datagram that parses as a frame, at most
//   maxUdpPeersPerAddress per source address; peers silent for udpPeerIdleTimeoutMs are removed,
//   except that a peer holding an opened session is removed once silent for its session's
//   inactivity time-out instead (the idle rule stays for a session without one, 0);
// - log lines a peer can cause per frame are rate-limited (a count of the suppressed ones is
//   printed with the next line).
// Connections go through CloseConnection(), which runs the closed-connection callback first;
// owners wire it to ZoApiRouter::RemoveSessionInfo.
//
// Thread rules: one thread (the owner's loop) makes every call, except Wake(). Nothing is locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/common/TamrixTcpUtilities.h"
#include "api/server/source/ClientConnectionHandle.h"
#include "api/server/source/ISessionQuery.h"
#include "api/server/source/ITransportServer.h"
#include "api/server/source/LogRateLimiter.h"
#include "zaos/net/ZoPoller.h"
#include "zaos/net/ZoSocket.h"
#include "zaos/net/ZoStreamConnection.h"

class TransportServerZaos : public ITransportServer {
public:
    using Clock = std::chrono::steady_clock;

    // Largest frame a UDP datagram carries.
    static constexpr uint32_t kMaxUdpFrame = 65507;
    // Buffer sizes below a stream header are raised to it.
    static constexpr uint32_t kMinBufferSize = TamrixTcpUtilities::kHeaderSize;
    // Consecutive writability waits without progress after which a UDP datagram is dropped.
    static constexpr uint32_t kMaxSendTimeouts = 100;
    static constexpr std::chrono::milliseconds kMaxBacklogHold{1000};
    static constexpr uint32_t kDefaultAcceptIntervalMs = 0;
    static constexpr uint32_t kDefaultUdpPeerIdleTimeoutMs = 300000;

    struct tConfiguration {
        tConfiguration() = default;

        bool reservedFlag = true;       // not read
        uint32_t txBufferSize = 65507;  // shared transmit buffer, bytes (TCP: grows as needed)
        uint32_t rxBufferSize = 65507;  // each receive buffer while frames are small, bytes
        ZoSocket::eType socketType = ZoSocket::UDP;
        uint32_t reservedValue = 10000;  // not read
        uint32_t port = 10000;           // low 16 bits are used
        uint64_t recvTimeout = 50;       // longest wait of Process(), microseconds
        uint64_t sendTimeout = 50;       // writability wait of each UDP send attempt, microseconds
        uint8_t reservedAddress[4] = {0, 0, 0, 0};  // not read
        // Address to bind, copied as it stands into the host-order ipv4 field: on little-endian
        // targets 127.0.0.1 is stored as the bytes 1, 0, 0, 127. All zero: any address.
        uint8_t bindAddress[4] = {0, 0, 0, 0};
        uint32_t reservedNumber = 1;  // not read
    };

    // The bounds of what peers can take of the device.
    struct tLimits {
        // TCP clients plus UDP peers.
        uint32_t maxConnections = 128;
        // Largest frame a TCP client may send. The largest request the services take is a
        // pre-computed joint trajectory: 10000 points for 7 joints are about 1 MB.
        uint32_t maxRequestBytes = 1u << 20;
        // Outgoing bytes that may wait per connection for a peer that reads slowly (one frame of
        // any size is always taken when nothing waits).
        uint32_t maxQueuedBytes = 1u << 20;
        // A connection whose waiting bytes do not move for this long is closed.
        uint32_t sendStallTimeoutMs = 5000;
        // With a session query: time a connection has to open its session.
        uint32_t sessionOpenTimeoutMs = 10000;
        uint32_t maxUdpPeersPerAddress = 16;
        uint32_t udpPeerIdleTimeoutMs = kDefaultUdpPeerIdleTimeoutMs;
        // Least time between two rounds of accepts (each round accepts every pending client).
        uint32_t acceptIntervalMs = kDefaultAcceptIntervalMs;
    };

    // The state of one socket.
    struct tConnection {
        tConnection() = default;
        ~tConnection();
        tConnection(tConnection const&) = delete;
        tConnection& operator=(tConnection const&) = delete;

        // The listening or UDP socket; an accepted TCP socket; for a UDP peer, a socket that is
        // never opened and only records the peer's address in m_Address.
        std::unique_ptr<ZoSocket> socket;
        uint8_t* rxBuffer = nullptr;                 // listener only: datagrams
        uint8_t* txBuffer = nullptr;                 // listener only: the shared transmit buffer
        uint32_t rxCapacity = 0;                     // listener only
        std::unique_ptr<ZoStreamConnection> stream;  // TCP client: reassembly and outgoing queue
        Clock::time_point opened;                    // accept or first datagram
        Clock::time_point lastActivity;              // UDP peers: last datagram
        bool sessionSeen = false;     // the session query found an opened session once
        bool closeRequested = false;  // closed at the end of the pass
        bool closeWhenSent = false;   // closed once its queue is empty
        bool peerEnded = false;       // the peer ended its stream: only sending goes on
        bool closing = false;         // CloseConnection is under way
    };

    using ClosedCallback = std::function<void(ClientConnectionHandle)>;

    // Binds and, in TCP mode, listens. Throws std::runtime_error "Bad socket initialization"
    // when the socket cannot be created or bound.
    TransportServerZaos();
    explicit TransportServerZaos(tConfiguration const& configuration);
    TransportServerZaos(tConfiguration const& configuration, tLimits const& limits);
    ~TransportServerZaos() override;

    TransportServerZaos(TransportServerZaos const&) = delete;
    TransportServerZaos& operator=(TransportServerZaos const&) = delete;

    // 0 when no connection has the handle's id, else 1 (also when the frame could not be sent:
    // a TCP connection that cannot take it is closed at the end of the pass).
    int Send(ClientConnectionHandle const& handle, char* data, int length) override;
    void OnMessage(Receiver callback) override;
    // One pass, waiting at most recvTimeout microseconds.
    void Process() override;
    // One pass, waiting at most until `deadline` (and not past the transport's own next timer).
    void ProcessUntil(Clock::time_point deadline);
    // Ends a wait in progress early. Safe from any thread.
    void Wake() { poller.Wake(); }
    // The wait of the device loop: other descriptors may join it.
    ZoPoller& Poller() { return poller; }
    // The time up to which every connection (and every descriptor that joined the wait) has been
    // served: what was ready to read or write then has had its turn. The transport judges its
    // own time-outs (stalled readers, sessions not opened, silent UDP peers) at this time rather
    // than at the clock, and owners judge theirs the same way, so that time the loop spent
    // elsewhere (a slow handler) never counts against a peer. It lags the clock by at most one
    // pass; while datagrams wait that a pass did not read (a flood that keeps the UDP socket full)
    // it stays, but lags at most kMaxBacklogHold behind once such passes lasted that long.
    Clock::time_point ServedUpTo() const { return servedUpTo; }
    // In: frame length. Out: room at the returned address (UDP: always 65507; TCP: the buffer
    // grows to hold frames up to 16 MiB and shrinks back after them).
    uint8_t* GetTxBuffer(unsigned long* size) override;
    // 0 when no connection has the handle's id; otherwise runs the closed-connection callback,
    // removes the connection (closing its socket) and returns 1.
    int CloseConnection(ClientConnectionHandle const& handle) override;
    // Closes the connection once what waits for it has gone out (at once when nothing waits).
    // 0 when no connection has the handle's id, else 1.
    int CloseConnectionWhenSent(ClientConnectionHandle const& handle);

    // Replaces the closed-connection callback; an empty function leaves none.
    void RegisterOnConnectionClosedCallback(ClosedCallback callback);
    // The default closed-connection callback: prints the connection's information text.
    void OnClosedConnectionCallback(ClientConnectionHandle const& handle);
    // Sessions required: connections without an opened session are closed after
    // sessionOpenTimeoutMs, and UDP peers with one are never evicted and live by their session's
    // inactivity time-out. The query (normally the router) outlives its use; null: no such rules.
    void SetSessionQuery(zoapi::ISessionQuery const* query) { sessionQuery = query; }

    // New limits; a connection's receive and queue limits are those in force when it came.
    void SetLimits(tLimits const& newLimits);
    tLimits const& Limits() const { return limits; }
    void SetAcceptIntervalMs(uint32_t intervalMs) { limits.acceptIntervalMs = intervalMs; }
    void SetUdpPeerIdleTimeoutMs(uint32_t timeoutMs) { limits.udpPeerIdleTimeoutMs = timeoutMs; }

    // The port actually bound (useful when the configuration asked for port 0).
    uint16_t GetBoundPort() const;
    size_t GetConnectionCount() const { return connections.size(); }
    // Receive buffer size and waiting outgoing bytes of a TCP connection; false when unknown.
    bool GetConnectionUsage(uint32_t connectionId, size_t& receiveCapacity,
                            size_t& queuedBytes) const;

    // "type=TCP;ip=192.168.1.10;port=123"
    static std::string GetConnectionInfoString(ZoSocket::eType type, ZoSocket::tNetAddr address);
    uint32_t GetNextConnectionId();
    // Connection ids continue after `lastId` (a device that has run long; tests start ids near a
    // wrap instead of making that many connections). Call before the first connection comes.
    void ContinueConnectionIdsAfter(uint32_t lastId) { connectionCounter.store(lastId); }

protected:
    using Entry = std::pair<ClientConnectionHandle, std::unique_ptr<tConnection>>;

    void InitializeConnection();
    std::atomic<uint32_t> connectionCounter{0};  // last connection id handed out
    // The entry of the connection whose socket records this address and port.
    Entry* FindExistingConnectionHandle(ZoSocket::tNetAddr const& address);
    void ManageTcpInterface();
    void ManageUdpInterface();
    // One received datagram (UDP mode): finds or makes its peer and delivers it.
    void HandleDatagram(ZoSocket::tNetAddr const& from, uint8_t* data, uint32_t length);

private:
    Entry* FindById(uint32_t connectionId);
    void Deliver(ClientConnectionHandle const& handle, uint8_t const* data, uint32_t length);
    Entry& AddEntry(std::unique_ptr<tConnection> connection, eConnectionKind kind,
                    ZoSocket::tNetAddr const& peer);

    void PauseAccepts(Clock::time_point until);
    void AcceptTcpClients();
    void OnClientReady(uint32_t connectionId, uint32_t events);
    void ReceiveTcp(Entry& entry);
    void FlushTcp(Entry& entry);
    void WatchWrites(Entry& entry, bool writes);
    void RequestClose(Entry& entry);

    Entry* AddUdpPeer(ZoSocket::tNetAddr const& peer);
    bool MakeRoomForUdpPeer(ZoSocket::tNetAddr const& peer);
    void SendUdp(tConnection& peer, char* data, int length);

    bool HoldsSession(Entry const& entry) const;
    // How long a UDP peer may stay silent.
    Clock::duration UdpIdleLimit(Entry const& entry) const;
    // Timers and deferred closes, judged at `now` (the time served up to); returns when the
    // next timer is due.
    Clock::time_point RunTimers(Clock::time_point now);
    // servedUpTo after a pass that looked at `look` (see ServedUpTo()).
    void AdvanceServedUpTo(Clock::time_point look);
    void CloseRequested();

    bool initialized = false;
    tConfiguration configuration;
    tLimits limits;
    TamrixTcpUtilities tcpUtilities;
    ZoPoller poller;
    std::unique_ptr<tConnection> listeningConnection;
    // By connection id: creation order (ids only grow until they wrap after 2^32).
    std::map<uint32_t, Entry> connections;
    // Connection ids by peer address (ipv4 << 16 | port); UDP peers per ipv4 address.
    std::unordered_map<uint64_t, uint32_t> byAddress;
    std::unordered_map<uint32_t, uint32_t> udpPeersPerIp;
    // Connections waiting for their session (creation order) and with bytes waiting to go out.
    std::deque<uint32_t> awaitingSession;
    std::unordered_set<uint32_t> sending;
    std::vector<uint32_t> closeRequests;
    // Entries closed during a pass stay alive until it ends (a frame of theirs may be in use).
    std::vector<std::map<uint32_t, Entry>::node_type> closed;
    Receiver messageCallback;
    ClosedCallback closedCallback;
    zoapi::ISessionQuery const* sessionQuery = nullptr;

    uint32_t txCapacity = 0;            // allocated size of the shared transmit buffer
    uint32_t txBase = 0;                // size it shrinks back to
    Clock::time_point lastAcceptRound;  // construction, then each round of accepts
    Clock::time_point acceptBackOffUntil{};
    Clock::time_point nextAccept{};  // while paused: when the listener is watched again
    bool acceptPaused = false;
    Clock::time_point lastIdleSweep;
    Clock::time_point servedUpTo;                   // see ServedUpTo()
    std::optional<Clock::time_point> backlogSince;  // first look of passes that left datagrams
    bool udpBacklog = false;                        // the last pass left datagrams unread
    zoapi::LogRateLimiter headerLog;
    zoapi::LogRateLimiter connectionLog;
    zoapi::LogRateLimiter sendLog;
};

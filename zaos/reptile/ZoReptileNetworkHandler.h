// ZoReptileNetworkHandler: carries tiles between the Reptile VMs of two programs over TCP or UDP.
//
// Added to a VM with ZoReptile::AddReptileHandler. A tile whose handler this is and that did not
// come from the network is framed and sent to the peer, then freed; one whose frame would not fit
// txBufferSize (nor, over UDP, one datagram) is freed unsent: MaxTileImage tells the longest image
// that goes out (2043 bytes by default), and remote member calls check it before they are made
// (ZoReptileProxy), so a call too long to send fails at once. A frame that arrives becomes
// a tile of the local VM, marked received, with caller words that name where it came from, and
// runs here. Reply tiles made while it runs copy those caller words and so go back to the same
// connection (TCP) or sender (UDP).
//
// Frame (the same over TCP, where frames follow one another, and UDP, one per datagram):
//   0xCD | total length, big-endian u16 (image + 5) | priority (low 8 bits) |
//   time slice in tens of microseconds (at most 100; a receiver reads a byte above 100 as
//   1000 us) | image
// Caller words: TCP slot index and that slot's connection token (a serial that changes with
// every connection the slot takes, never 0); UDP sender IPv4 (host order) and sender port |
// slot index << 16. A tile with a zero caller word goes through slot 0: a client's connection to
// its server (UDP: to the server address); a TCP server cannot originate tiles.
//
// A server binds localAddress:localPort and, over TCP, accepts up to slotCount - 1 clients (one
// per slot; one more is accepted and closed). A TCP client keeps one connection to the server
// address; its first connect attempt comes more than 2000 ms after Init. A UDP client talks to
// its server only: Init (and SetServerAddress) connect its socket to the server address, which
// binds it to the local address that reaches the server, and it drops every datagram from any
// other source address or port, so no stranger's frame runs on its VM or answers its calls.
//
// Answers (UDP): a server bound to every address (localAddress 0) answers each sender from the
// local address that sender's datagrams were sent to (a client drops datagrams from any other
// address). The last such address of each sender is remembered, for up to 1024 senders; past
// that one remembered sender is forgotten, and answers to a sender not remembered leave from the
// address the routing picks.
//
// Peers: an accepted TCP connection is idle while it sends no whole frame and no tile it sent is
// live (running, ready or parked); its idle time counts from its last frame or from the last
// connection pass (every 500 ms) that found its tiles live, whichever is later. A TCP server
// closes a connection idle for idleTimeoutMs; when every slot is taken, a new connection takes
// the slot idle longest once that one has been idle evictIdleMs (so with 8 slots and the 500 ms
// accept pacing no silent peer keeps a newcomer out), else the newcomer is closed. A connection
// whose tiles are live is neither closed nor taken: the tiles' own life (the VM's
// receivedTileLifeMs) bounds how long that lasts. A peer (TCP: one connection; UDP: one IPv4
// address, whatever its ports, so one host cannot multiply its share by opening ports) holds at
// most maxTilesPerPeer live received tiles. A TCP connection at that bound, or that finds no free
// tile, is not read further until it can take its next frame: that frame and what follows wait
// in the stream (TCP's flow control holds the peer back), so no call it delivered is dropped
// and its calls still run in the order sent; while it waits so it is not idle. A peer that
// ends its side (closes, or only stops sending) has delivered what it sent before: the frames
// it sent, held ones included, still become tiles and run for up to 1000 ms after its end (its
// replies go back while it reads), and the connection closes when they are done or that time is
// up, whichever is first; a reset or failed connection ends at once. Over UDP such frames are
// dropped, as datagrams may be.
// Several TCP connections are several peers, however few hosts they come from. When a TCP
// connection ends (peer closed, idle, evicted, send failure) the unfinished tiles it sent are
// freed; when a client's connection ends, the synchronous calls it carried end at once
// (ZoReptile::LoseCallerIds): their replies cannot come.
//
// Receiving (TCP): each connection a slot holds has a receive side of its own (tConnection, with
// the reassembly of its stream under ZoReptileFraming), made when the connection comes up and
// dropped when it ends: a frame cut off by a lost connection never takes bytes of the next one.
// A receive pass waits once, without blocking, on all connections together (ZoPoller) and reads
// only those with bytes; silent peers cost it nothing.
//
// Threads: Process (connection and receive passes) runs on the VM's thread; ScheduleTile and
// SendTile on whichever thread schedules a tile. Each slot's mutex guards its connection object
// and transmit buffer: SendTile, the accept step, the connect pass and the end of a connection
// take it. The receive side belongs to the VM's thread alone: a send that gives up closes the
// connection object, which shuts the connection, and the next receive pass sees it end.
// Init, Exit and SetServerAddress are called while no tile is being sent, and (they change what
// the receive pass reads) on the VM's thread or while Process does not run.
// Time: every socket wait is bounded (the stream pass does not wait, datagram reads wait
// recvTimeout); a send attempt waits at most 50 us (isBlocking: 100 us) for room and sends only
// what fits, and a frame gives up after 101 timed-out attempts. A TCP frame that did not go out
// whole closes its connection: part of a frame would put the stream out of step, and a peer that
// stopped reading would cost every later reply the same wait.
// Errors: results only (bool, 0); nothing is logged, nothing throws.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "zaos/net/ZoPoller.h"
#include "zaos/net/ZoSocket.h"
#include "zaos/net/ZoStreamConnection.h"
#include "zaos/reptile/ZiReptileHandler.h"
#include "zaos/reptile/ZoReptile.h"
#include "zaos/reptile/ZoReptileFraming.h"

// The framework's four-byte value; carries IPv4 addresses in host order here.
using ZaosLONG = uint32_t;

class ZoReptileNetworkHandler : public ZiReptileHandler {
public:
    static constexpr uint8_t kFrameMarker = ZoReptileFraming::kMarker;
    static constexpr uint32_t kFrameHeaderSize = ZoReptileFraming::kHeaderSize;
    static constexpr uint32_t kMaxFrameSize = ZoReptileFraming::kMaxFrameBytes;
    static constexpr uint32_t kMaxDatagramSize = 65507;  // an IPv4 UDP payload
    static constexpr uint32_t kDefaultPort = 8241;

    struct tConfiguration {
        bool isServer = false;
        bool isBlocking = true;        // send attempts wait 100 us for room (false: 50 us)
        uint32_t slotCount = 8;        // at least 1
        uint32_t txBufferSize = 2048;  // the largest frame sent (at most 65535, see MaxTileImage)
        uint32_t rxBufferSize = 2048;  // also the largest frame accepted
        ZoSocket::eType protocol = ZoSocket::TCP;
        uint32_t serverPort = kDefaultPort;
        uint32_t localPort = kDefaultPort;  // 0: the system picks one (see LocalPort)
        uint64_t recvTimeout = 50;          // us each datagram receive waits
        uint64_t sendTimeout = 50;          // kept, not read
        ZaosLONG serverAddress = 0;
        ZaosLONG localAddress = 0;
        uint32_t datagramsPerPoll = 1;  // 0 reads one
        // Bounds on what one peer holds (see "Peers" above). idleTimeoutMs and maxTilesPerPeer:
        // 0 turns the bound off; evictIdleMs 0: a newcomer always takes the idlest slot.
        uint32_t idleTimeoutMs = 300000;  // an accepted connection without a whole frame: closed
        uint32_t evictIdleMs = 2000;      // all slots taken: the idlest gives way after this long
        uint32_t maxTilesPerPeer = 16;    // live received tiles (and tiles they made) per peer
    };

    // The receive side of the TCP connection a slot holds, owned by the VM's thread: its own
    // descriptor of the socket (closed only here, so the receive wait never watches a descriptor
    // another thread closed) and the reassembly of the stream. Made when the connection comes up,
    // dropped when it ends; what else lives exactly as long as one connection belongs here too.
    struct tConnection {
        tConnection(int descriptor, ZoStreamConnection::tLimits const& limits);
        ~tConnection();  // closes fd
        tConnection(tConnection const&) = delete;
        tConnection& operator=(tConnection const&) = delete;

        int const fd;
        ZoStreamConnection stream;
        int64_t lastActiveMs;  // last whole frame or pass that found its tiles live (or came up)
        bool held = false;     // its next frame waits for a tile (see "Peers")
        bool ended = false;    // the peer ended its side (see "Peers")
        int64_t endedMs = 0;   // when
        bool drained = false;  // and its stream was read to its end
    };

    // One connection slot: its settings, then the connection it holds.
    struct tSlot {
        bool isAccepted = true;  // holds accepted connections (all slots but slot 0)
        // Slot 0: the server address. Aligned: its packed port is read through references.
        alignas(4) ZoSocket::tNetAddr peerAddress{};
        int32_t connectFailures = 0;
        pthread_mutex_t* mutex = nullptr;  // guards socket, token and the transmit buffer
        std::unique_ptr<uint8_t[]> txBuffer;
        int32_t txLength = 0;

        ZoSocket* socket = nullptr;  // owned; stays, disconnected, after its connection ended
        uint32_t token = 0;  // serial of the connection the slot holds; never 0 once it holds one
        std::unique_ptr<tConnection> connection;  // TCP, while the connection is up
        // UDP: per sender (PeerAddressKey), the local address its datagrams were sent to, which
        // answers to it leave from; at most kMaxAnsweringAddresses senders (see "Answers").
        std::unordered_map<uint64_t, uint32_t> answerFrom;
    };

    ZoReptileNetworkHandler();
    ~ZoReptileNetworkHandler() override;  // Exit
    ZoReptileNetworkHandler(ZoReptileNetworkHandler const&) = delete;
    ZoReptileNetworkHandler& operator=(ZoReptileNetworkHandler const&) = delete;

    // Builds slots and sockets; a server binds (and over TCP listens). False when already
    // initialised (the first configuration stays), when slotCount is 0, or when binding or
    // listening fails (nothing is kept).
    bool Init(tConfiguration const& config);
    void Exit();  // releases every slot; nothing when not initialised

    void SetVM(ZoReptile* vm) override { m_VM = vm; }
    // A connection pass when due (TCP, every 500 ms) and a receive pass.
    void Process(long tick) override;
    // Received tiles run here; tiles already sent are left alone; any other tile is sent and
    // then freed, sent or not: false when it did not go out (not connected, a failed send, too
    // long, a caller whose connection is gone).
    bool ScheduleTile(ZoReptile* vm, tReplicativeTile* tile) override;
    // No bound for received or sent tiles; any other goes out as one frame, so its image is
    // bounded by txBufferSize, the 16-bit frame length and, over UDP, one datagram, less the
    // frame's header. 0 when txBufferSize cannot hold a header.
    uint32_t MaxTileImage(tReplicativeTile const* tile) const override;

    // Server address for the next connect attempt (TCP) or send without caller (UDP). False
    // before Init.
    bool SetServerAddress(ZaosLONG ipv4, unsigned port);
    // Frames and sends one tile; true when the whole frame went out. An image longer than
    // MaxTileImage allows is not sent (false).
    bool SendTile(tReplicativeTile* tile);
    // One receive pass: TCP, one wait without blocking on every connection, then what each ready
    // one holds (at most rxBufferSize bytes); UDP, up to datagramsPerPoll datagrams.
    void ManageRX(long tick);

    // Where a received tile came from: UDP caller words; TCP the peer's address as recorded in
    // the connection object of the tile's slot, 0 when that connection is gone.
    uint32_t ExtractTileCallerIpv4(tReplicativeTile const* tile);
    uint16_t ExtractTileCallerPort(tReplicativeTile const* tile);

    // The send loop over a connection or to an address: bytes sent (fewer when the retries ran
    // out), or -1 after a failed attempt. UDP datagrams leave from `from` (ipv4 0: the address
    // the routing picks; see ZoSocket::SendTo).
    int32_t SendTCP(ZoSocket* socket, uint8_t* data, int32_t length, bool blocking);
    int32_t SendUDP(ZoSocket* socket, ZoSocket::tNetAddr const& to, uint8_t* data, int32_t length,
                    bool blocking, ZoSocket::tNetAddr const& from = ZoSocket::tNetAddr{});

    // Steps of Process, callable on the VM's thread.
    void ManageTCPConnections(long tick);  // accept step, then the connect pass when due
    void ClientConnectPass();              // the connect pass now
    void ManageProtocol_Stream(long tick);
    void ManageProtocol_Datagram(long tick);
    // Builds a received tile from one whole frame and schedules it. False when no tile could be
    // had for the peer now (its bound, or none free): the frame is not taken. A frame that cannot
    // make a tile at all (no VM, an image too long) is dropped (true).
    bool ProcessReceivedTile(uint32_t callerWord1, uint32_t callerWord2, uint8_t const* frame,
                             uint32_t total);

    // The frame length a datagram carries, or 0 when the datagram is to be dropped.
    static uint32_t DatagramFrameLength(uint8_t const* data, int32_t size, uint32_t maxFrame);
    // Writes the frame of a tile into out (room for image + 5 bytes).
    static void WriteFrame(tReplicativeTile const* tile, uint8_t* out);

    // Observers.
    bool IsInitialised() const { return m_Initialised; }
    tConfiguration const& GetConfiguration() const { return m_Config; }
    uint32_t SlotCount() const { return static_cast<uint32_t>(m_Slots.size()); }
    tSlot const* GetSlot(uint32_t index) const;
    bool IsConnected(uint32_t slot = 0) const;  // that slot's connection is up
    uint16_t LocalPort() const;                 // the port slot 0's socket is bound to, 0 when none

private:
    class SlotLock;
    using ManageFn = void (ZoReptileNetworkHandler::*)(long);

    static constexpr uint32_t kAcceptIntervalMs = 500;
    static constexpr uint32_t kConnectIntervalMs = 2000;
    static constexpr int32_t kMaxConnectFailures = 5;
    static constexpr uint32_t kListenBacklog = 15;
    static constexpr int kSendRetries = 100;
    static constexpr uint32_t kEndedGraceMs = 1000;         // see "Peers"
    static constexpr size_t kMaxAnsweringAddresses = 1024;  // see "Answers"

    uint32_t MaxFrameImage() const;  // the longest image one frame of this handler carries
    bool CreateSocket(tSlot& slot);  // a new connection object for the slot
    void ReleaseSlots();
    void AcceptStep();
    static uint32_t NextToken();  // unique in the program: peer keys of two handlers differ
    // A connection came up in the slot (its lock held): a new token and a new receive side.
    void OpenConnection(uint32_t index);
    // Drops the slot's receive side, if any (the VM's thread); with freeTiles the unfinished
    // tiles its connection sent go too.
    void DropConnection(uint32_t index, bool freeTiles = true);
    // Ends the slot's connection on the VM's thread: its receive side, its tiles, its socket.
    void CloseConnection(uint32_t index);
    void CloseIdleConnections(int64_t nowMs);
    // How long the slot's connection has been idle; -1 when the slot holds none or while tiles
    // it sent are live (its idle time then starts again at nowMs).
    int64_t IdleMs(uint32_t index, int64_t nowMs);
    // Puts an accepted connection into the slot (its previous one already ended).
    void TakeSlot(uint32_t index, ZoSocket* accepted);
    // The VM's key of the peer a frame came from (see "Peers").
    uint64_t PeerKeyOf(uint32_t callerWord1, uint32_t callerWord2) const;
    // UDP client: connects slot 0's socket to the server address (see above).
    void BindToServer();
    bool FromServer(ZoSocket::tNetAddr const& from) const;  // the server BindToServer reached
    static uint64_t PeerAddressKey(uint32_t ipv4, uint16_t port);  // a UDP sender's key
    // UDP, the VM's thread: `local` is where the sender's latest datagram was sent to.
    void RememberAnswerFrom(tSlot& slot, ZoSocket::tNetAddr const& from, uint32_t local);
    // Where an answer to `to` leaves from (ipv4 0 when not remembered); the slot's lock held.
    static ZoSocket::tNetAddr AnswerFrom(tSlot const& slot, ZoSocket::tNetAddr const& to);
    // Reads what the slot's connection holds (`events`: what the receive wait reported, 0 when
    // none); closes the connection when it ended or failed.
    void ReceiveOn(uint32_t index, uint32_t events = 0);
    // The peer of an accepted connection ended its side: its frames still run (see "Peers").
    void MarkEnded(tConnection& connection);

    bool m_Initialised;
    tConfiguration m_Config;
    std::vector<tSlot> m_Slots;
    int64_t m_LastManageMs;
    int64_t m_LastConnectMs;
    ManageFn m_ReceiveRoutine;
    ZoReptile* m_VM;
    std::unique_ptr<ZoPoller> m_Poller;           // TCP: the receive wait over all connections
    std::unique_ptr<uint8_t[]> m_DatagramBuffer;  // UDP: rxBufferSize bytes
    ZoSocket::tNetAddr m_DatagramPeer;            // UDP client: its server; port 0 when none
};

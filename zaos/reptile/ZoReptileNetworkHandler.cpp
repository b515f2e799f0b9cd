#include "zaos/reptile/ZoReptileNetworkHandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "zaos/os/ZoDelay.h"
#include "zaos/os/ZoThread.h"

namespace {

constexpr uint32_t kNonBlockingWaitUs = 50;
constexpr uint32_t kBlockingWaitUs = 100;
constexpr uint32_t kMaxSliceByte = 100;  // time-slice byte: tens of microseconds
constexpr uint64_t kLongSliceUs = 1000;  // a received byte above 100

int64_t NowMs() {
    return static_cast<int64_t>(ZoDelay::GetTickMs());
}

// The reassembly of one connection: frames up to rxBufferSize, in a buffer of that size. Sends
// do not queue (they go out whole or close the connection).
ZoStreamConnection::tLimits ReceiveLimits(uint32_t rxBufferSize) {
    ZoStreamConnection::tLimits limits;
    limits.baseReceiveBytes = rxBufferSize;
    limits.maxFrameBytes = rxBufferSize;
    limits.maxQueuedBytes = 0;
    return limits;
}

}  // namespace

// Held while a slot's connection object or transmit buffer is used or replaced.
class ZoReptileNetworkHandler::SlotLock : public ZoReptile::Lock {
public:
    explicit SlotLock(tSlot& slot) : ZoReptile::Lock(slot.mutex) {}
};

ZoReptileNetworkHandler::ZoReptileNetworkHandler()
    : m_Initialised(false),
      m_Config(),
      m_LastManageMs(0),
      m_LastConnectMs(0),
      m_ReceiveRoutine(&ZoReptileNetworkHandler::ManageProtocol_Stream),
      m_VM(nullptr),
      m_DatagramPeer() {}

ZoReptileNetworkHandler::~ZoReptileNetworkHandler() {
    Exit();
}

ZoReptileNetworkHandler::tConnection::tConnection(int descriptor,
                                                  ZoStreamConnection::tLimits const& limits)
    : fd(descriptor), stream(descriptor, ZoReptileFraming::Rule(), limits), lastActiveMs(NowMs()) {}

ZoReptileNetworkHandler::tConnection::~tConnection() {
    ::close(fd);
}

// ---- life cycle ---------------------------------------------------------------------------------

bool ZoReptileNetworkHandler::CreateSocket(tSlot& slot) {
    auto* socket = new ZoSocket();
    if (!socket->Create(m_Config.protocol, true, false, 0, 0, 4)) {
        delete socket;
        return false;
    }
    slot.socket = socket;
    return true;
}

bool ZoReptileNetworkHandler::Init(tConfiguration const& config) {
    if (m_Initialised || config.slotCount == 0) return false;
    m_Config = config;
    m_Slots.resize(m_Config.slotCount);
    for (tSlot& slot : m_Slots)
        slot.mutex = ZoThread::CreateMutex(ZoThreadDriver::tMutexParam{false});

    tSlot& first = m_Slots[0];
    first.isAccepted = false;
    first.peerAddress.ipv4 = m_Config.serverAddress;
    first.peerAddress.port = static_cast<uint16_t>(m_Config.serverPort);
    first.txBuffer.reset(new uint8_t[m_Config.txBufferSize]);
    m_Initialised = CreateSocket(first);
    try {
        if (m_Config.protocol == ZoSocket::TCP) {
            m_Poller = std::make_unique<ZoPoller>();
        } else {
            m_DatagramBuffer.reset(new uint8_t[m_Config.rxBufferSize]);
        }
    } catch (std::exception const&) {  // no descriptors for the poller, or no memory
        m_Initialised = false;
    }

    if (m_Initialised && m_Config.isServer) {
        ZoSocket::tNetAddr local{};
        local.ipv4 = m_Config.localAddress;
        local.port = static_cast<uint16_t>(m_Config.localPort);
        m_Initialised = first.socket->Bind(local) && (m_Config.protocol != ZoSocket::TCP ||
                                                      first.socket->Listen(kListenBacklog));
    }
    if (!m_Initialised) {
        ReleaseSlots();
        return false;
    }
    if (m_Config.protocol == ZoSocket::UDP && !m_Config.isServer) BindToServer();
    m_LastManageMs = NowMs();
    m_LastConnectMs = m_LastManageMs;
    m_ReceiveRoutine = m_Config.protocol == ZoSocket::UDP
                           ? &ZoReptileNetworkHandler::ManageProtocol_Datagram
                           : &ZoReptileNetworkHandler::ManageProtocol_Stream;
    return true;
}

void ZoReptileNetworkHandler::ReleaseSlots() {
    for (uint32_t i = 0; i < m_Slots.size(); ++i) {
        tSlot& slot = m_Slots[i];
        DropConnection(i, false);  // the VM may be gone already
        if (slot.socket != nullptr) slot.socket->Destroy();
        delete slot.socket;
        slot.socket = nullptr;
        ZoThread::DestroyMutex(slot.mutex);
        slot.mutex = nullptr;
    }
    m_Slots.clear();
    m_Poller.reset();
    m_DatagramBuffer.reset();
}

void ZoReptileNetworkHandler::Exit() {
    if (!m_Initialised) return;
    ReleaseSlots();
    m_Initialised = false;
}

bool ZoReptileNetworkHandler::SetServerAddress(ZaosLONG ipv4, unsigned port) {
    if (!m_Initialised) return false;
    m_Config.serverAddress = ipv4;
    m_Config.serverPort = port;
    m_Slots[0].peerAddress.ipv4 = ipv4;
    m_Slots[0].peerAddress.port = static_cast<uint16_t>(port);
    if (m_Config.protocol == ZoSocket::UDP && !m_Config.isServer) BindToServer();
    return true;
}

void ZoReptileNetworkHandler::BindToServer() {
    // Connected, the socket is bound to the address it talks from, and the kernel passes it
    // datagrams of the server alone.
    tSlot& slot = m_Slots[0];
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(slot.peerAddress.ipv4);
    server.sin_port = htons(slot.peerAddress.port);
    m_DatagramPeer = {};
    int const fd = static_cast<int>(slot.socket->m_Socket);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
    m_DatagramPeer.ipv4 = ntohl(peer.sin_addr.s_addr);
    m_DatagramPeer.port = ntohs(peer.sin_port);
}

bool ZoReptileNetworkHandler::FromServer(ZoSocket::tNetAddr const& from) const {
    return m_DatagramPeer.port != 0 && from.ipv4 == m_DatagramPeer.ipv4 &&
           from.port == m_DatagramPeer.port;
}

// ---- observers ----------------------------------------------------------------------------------

ZoReptileNetworkHandler::tSlot const* ZoReptileNetworkHandler::GetSlot(uint32_t index) const {
    return index < m_Slots.size() ? &m_Slots[index] : nullptr;
}

bool ZoReptileNetworkHandler::IsConnected(uint32_t slot) const {
    if (slot >= m_Slots.size()) return false;
    tSlot& s = const_cast<tSlot&>(m_Slots[slot]);
    SlotLock const lock(s);
    return s.socket != nullptr && s.socket->m_State == ZoSocket::CONNECTED;
}

uint16_t ZoReptileNetworkHandler::LocalPort() const {
    if (m_Slots.empty() || m_Slots[0].socket == nullptr || m_Slots[0].socket->m_Socket < 0)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(static_cast<int>(m_Slots[0].socket->m_Socket),
                    reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// ---- Process ------------------------------------------------------------------------------------

void ZoReptileNetworkHandler::Process(long tick) {
    if (!m_Initialised) return;
    if (m_Config.protocol == ZoSocket::TCP) {
        int64_t const now = NowMs();
        if (now - m_LastManageMs > static_cast<int64_t>(kAcceptIntervalMs)) {
            ManageTCPConnections(tick);
            m_LastManageMs = now;
        }
    }
    ManageRX(tick);
}

void ZoReptileNetworkHandler::ManageRX(long tick) {
    if (m_Initialised) (this->*m_ReceiveRoutine)(tick);
}

uint32_t ZoReptileNetworkHandler::NextToken() {
    static std::atomic<uint32_t> counter{0};
    uint32_t token = ++counter;
    while (token == 0) token = ++counter;
    return token;
}

void ZoReptileNetworkHandler::ManageTCPConnections(long) {
    if (!m_Initialised || m_Config.protocol != ZoSocket::TCP) return;
    int64_t const now = NowMs();
    if (m_Config.isServer) {
        CloseIdleConnections(now);
        AcceptStep();
    }
    if (now - m_LastConnectMs > static_cast<int64_t>(kConnectIntervalMs)) {
        ClientConnectPass();
        m_LastConnectMs = now;
    }
}

// Runs on every connection pass, also with the time-out off: it restarts the idle time of the
// connections whose tiles are live.
void ZoReptileNetworkHandler::CloseIdleConnections(int64_t nowMs) {
    for (uint32_t i = 1; i < m_Slots.size(); ++i) {
        int64_t const idle = IdleMs(i, nowMs);
        if (m_Config.idleTimeoutMs != 0 && m_Slots[i].isAccepted &&
            idle >= int64_t{m_Config.idleTimeoutMs})
            CloseConnection(i);
    }
}

int64_t ZoReptileNetworkHandler::IdleMs(uint32_t index, int64_t nowMs) {
    tSlot const& slot = m_Slots[index];
    tConnection* const connection = slot.connection.get();
    if (connection == nullptr) return -1;
    if (connection->held ||
        (m_VM != nullptr && m_VM->PeerTileCount(PeerKeyOf(index, slot.token)) != 0)) {
        connection->lastActiveMs = nowMs;
        return -1;
    }
    return nowMs - connection->lastActiveMs;
}

void ZoReptileNetworkHandler::AcceptStep() {
    ZoSocket* accepted = m_Slots[0].socket->AsyncAccept(kAcceptIntervalMs);
    if (accepted == nullptr) return;
    int64_t const now = NowMs();
    uint32_t idlest = 0;
    int64_t longest = -1;
    for (uint32_t i = 1; i < m_Slots.size(); ++i) {
        tSlot& slot = m_Slots[i];
        bool free = false;
        {
            SlotLock const lock(slot);
            free = slot.socket == nullptr || slot.socket->m_State == ZoSocket::DISCONNECTED;
        }
        // Only this thread puts a connection into a slot: a free slot stays free meanwhile.
        if (free) {
            TakeSlot(i, accepted);
            return;
        }
        int64_t const idle = IdleMs(i, now);
        if (idle > longest) {
            idlest = i;
            longest = idle;
        }
    }
    // Every slot is taken: the connection idle longest gives way, unless it was active of late.
    if (idlest != 0 && longest >= int64_t{m_Config.evictIdleMs}) {
        CloseConnection(idlest);
        TakeSlot(idlest, accepted);
        return;
    }
    accepted->Destroy();
    delete accepted;
}

void ZoReptileNetworkHandler::TakeSlot(uint32_t index, ZoSocket* accepted) {
    DropConnection(index);
    tSlot& slot = m_Slots[index];
    SlotLock const lock(slot);
    slot.isAccepted = true;
    if (slot.socket != nullptr) slot.socket->Destroy();
    delete slot.socket;
    slot.socket = accepted;
    if (!slot.txBuffer) slot.txBuffer.reset(new uint8_t[m_Config.txBufferSize]);
    OpenConnection(index);
}

void ZoReptileNetworkHandler::ClientConnectPass() {
    if (!m_Initialised || m_Config.protocol != ZoSocket::TCP) return;
    for (uint32_t i = m_Config.isServer ? 1 : 0; i < m_Slots.size(); ++i) {
        tSlot& slot = m_Slots[i];
        if (slot.isAccepted || slot.socket == nullptr) continue;
        SlotLock const lock(slot);
        if (slot.socket->m_State == ZoSocket::CONNECTED) continue;
        // A connection a send gave up on may not have been seen to end yet.
        DropConnection(i);
        // A connection object whose handle was closed (the peer closed, or a send gave up)
        // cannot connect again: it is renewed at once instead of after six passes.
        if (++slot.connectFailures > kMaxConnectFailures || slot.socket->m_Socket < 0) {
            slot.socket->Destroy();
            delete slot.socket;
            slot.socket = nullptr;
            slot.connectFailures = 0;
            if (!CreateSocket(slot)) continue;
        }
        if (slot.socket->AsyncConnect(slot.peerAddress) == ZoSocket::CONNECTED) OpenConnection(i);
    }
}

void ZoReptileNetworkHandler::OpenConnection(uint32_t index) {
    tSlot& slot = m_Slots[index];
    slot.token = NextToken();
    // A descriptor of the receive side's own: a send that gives up on another thread closes the
    // socket's, never the one the receive wait watches.
    int const fd = ::fcntl(static_cast<int>(slot.socket->m_Socket), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
        slot.connection = std::make_unique<tConnection>(fd, ReceiveLimits(m_Config.rxBufferSize));
        if (m_Poller->Add(fd, EPOLLIN | EPOLLRDHUP,
                          [this, index](uint32_t events) { ReceiveOn(index, events); }))
            return;
    }
    // A connection that cannot be read is of no use to either side.
    slot.connection.reset();
    slot.socket->Destroy();
}

void ZoReptileNetworkHandler::DropConnection(uint32_t index, bool freeTiles) {
    tSlot& slot = m_Slots[index];
    if (slot.connection == nullptr) return;
    m_Poller->Remove(slot.connection->fd);
    slot.connection.reset();
    if (freeTiles && m_VM != nullptr) {
        m_VM->DestroyPeerTiles(PeerKeyOf(index, slot.token));
        // A client's calls that went out on it can be answered no more.
        if (!slot.isAccepted) m_VM->LoseCallerIds(this);
    }
}

void ZoReptileNetworkHandler::CloseConnection(uint32_t index) {
    DropConnection(index);
    tSlot& slot = m_Slots[index];
    SlotLock const lock(slot);
    if (slot.socket != nullptr) slot.socket->Destroy();
}

uint64_t ZoReptileNetworkHandler::PeerKeyOf(uint32_t callerWord1, uint32_t callerWord2) const {
    // TCP: slot and token, unique in the program; UDP: the sender's address alone.
    return m_Config.protocol == ZoSocket::UDP ? ZoReptile::PeerKey(callerWord1, 0)
                                              : ZoReptile::PeerKey(callerWord1, callerWord2);
}

void ZoReptileNetworkHandler::ManageProtocol_Stream(long) {
    if (m_Poller == nullptr) return;
    // Only connections with something to read (or that ended) are visited, and those whose next
    // frame waited for a tile (it may find one now, and no new byte would wake them) or whose
    // peer ended its side while its tiles run (they close once none is live).
    m_Poller->Wait(ZoPoller::Clock::duration::zero());
    for (uint32_t i = 0; i < m_Slots.size(); ++i) {
        tConnection const* const connection = m_Slots[i].connection.get();
        if (connection != nullptr && (connection->held || connection->ended)) ReceiveOn(i);
    }
}

void ZoReptileNetworkHandler::MarkEnded(tConnection& connection) {
    if (connection.ended) return;
    m_Poller->Remove(connection.fd);  // nothing more comes: the grace is watched every pass
    connection.ended = true;
    connection.endedMs = NowMs();
}

void ZoReptileNetworkHandler::ReceiveOn(uint32_t index, uint32_t events) {
    tSlot& slot = m_Slots[index];
    tConnection* const connection = slot.connection.get();
    if (connection == nullptr) return;
    uint32_t const token = slot.token;
    if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        // Reset or failed: nothing more can be read, nor any reply go back.
        CloseConnection(index);
        return;
    }
    if ((events & EPOLLRDHUP) != 0 && slot.isAccepted) MarkEnded(*connection);
    if (connection->ended) {
        // What the peer delivered runs; a tile that outlasts the grace (a loop) goes with the
        // connection, as nobody is left to want it.
        bool const done = connection->drained && !connection->held &&
                          (m_VM == nullptr || m_VM->PeerTileCount(PeerKeyOf(index, token)) == 0);
        if (done || NowMs() - connection->endedMs >= int64_t{kEndedGraceMs}) {
            CloseConnection(index);
            return;
        }
        if (connection->drained && !connection->held) return;
    }
    connection->held = false;
    // At most one buffer's worth per connection and pass keeps the pass short.
    ZoStreamConnection::eReceive const result = connection->stream.Receive(
        m_Config.rxBufferSize,
        [&](uint8_t const* frame, uint32_t total) {
            if (!ProcessReceivedTile(index, token, frame, total)) {
                connection->stream.KeepFrame();  // read on once a tile is to be had
                connection->held = true;
                return false;
            }
            connection->lastActiveMs = NowMs();
            return true;
        },
        [] {});
    if (result == ZoStreamConnection::eReceive::kOpen) return;
    // Held, the frame and what follows wait in the stream, after the peer's end too.
    if (result == ZoStreamConnection::eReceive::kStopped && connection->held) return;
    if (result == ZoStreamConnection::eReceive::kClosed && slot.isAccepted) {
        // The peer ended its side after its last frame: every call it delivered is taken and
        // runs (its replies go back while the peer reads); the connection closes once its tiles
        // are done, or kEndedGraceMs after the end, holding its slot until then.
        MarkEnded(*connection);
        connection->drained = true;
        ReceiveOn(index);
        return;
    }
    // The socket failed or a send gave up on it (the client: the server closed): what was held
    // goes with it.
    CloseConnection(index);
}

void ZoReptileNetworkHandler::ManageProtocol_Datagram(long) {
    uint8_t* const buffer = m_DatagramBuffer.get();
    if (buffer == nullptr) return;
    if (!m_Config.isServer && m_DatagramPeer.port == 0) BindToServer();  // no route at first
    for (uint32_t i = 0; i < m_Slots.size(); ++i) {
        tSlot& slot = m_Slots[i];
        if (slot.socket == nullptr) continue;
        uint32_t const reads = m_Config.datagramsPerPoll > 0 ? m_Config.datagramsPerPoll : 1;
        for (uint32_t n = 0; n < reads; ++n) {
            ZoSocket::tNetAddr from{};
            ZoSocket::tNetAddr local{};
            int32_t const size = slot.socket->RecvFrom(from, local, reinterpret_cast<char*>(buffer),
                                                       static_cast<int32_t>(m_Config.rxBufferSize),
                                                       static_cast<uint32_t>(m_Config.recvTimeout));
            if (size <= 0) break;
            // A client takes frames from its server only (datagrams queued before it was bound
            // to a new server address included).
            if (!m_Config.isServer && !FromServer(from)) continue;
            uint32_t const total = DatagramFrameLength(buffer, size, m_Config.rxBufferSize);
            if (total == 0) continue;
            if (m_Config.isServer) RememberAnswerFrom(slot, from, local.ipv4);
            ProcessReceivedTile(from.ipv4, from.port | (i << 16), buffer, total);
        }
    }
}

uint64_t ZoReptileNetworkHandler::PeerAddressKey(uint32_t ipv4, uint16_t port) {
    return (uint64_t{ipv4} << 16) | port;
}

void ZoReptileNetworkHandler::RememberAnswerFrom(tSlot& slot, ZoSocket::tNetAddr const& from,
                                                 uint32_t local) {
    uint64_t const key = PeerAddressKey(from.ipv4, from.port);
    SlotLock const lock(slot);
    auto const known = slot.answerFrom.find(key);
    if (known != slot.answerFrom.end()) {
        known->second = local;
        return;
    }
    // Bounded however many senders there are: one of them is forgotten.
    if (slot.answerFrom.size() >= kMaxAnsweringAddresses)
        slot.answerFrom.erase(slot.answerFrom.begin());
    slot.answerFrom.emplace(key, local);
}

uint32_t ZoReptileNetworkHandler::DatagramFrameLength(uint8_t const* data, int32_t size,
                                                      uint32_t maxFrame) {
    if (data == nullptr || size < static_cast<int32_t>(kFrameHeaderSize)) return 0;
    uint32_t const total = ZoReptileFraming::FrameLength(data, maxFrame);
    return total <= static_cast<uint32_t>(size) ? total : 0;
}

bool ZoReptileNetworkHandler::ProcessReceivedTile(uint32_t callerWord1, uint32_t callerWord2,
                                                  uint8_t const* frame, uint32_t total) {
    if (m_VM == nullptr || total < kFrameHeaderSize) return true;
    tReplicativeTile* tile = m_VM->CreateReceivedTile(this, PeerKeyOf(callerWord1, callerWord2),
                                                      m_Config.maxTilesPerPeer);
    if (tile == nullptr) return false;
    tile->callerWord1 = callerWord1;
    tile->callerWord2 = callerWord2;
    tile->flagWord = 0;
    tile->pc = 0;
    uint8_t const slice = frame[4];
    tile->timeSlice = slice > kMaxSliceByte ? kLongSliceUs : uint64_t{slice} * 10;
    tile->priority = frame[3];
    uint32_t const length = total - kFrameHeaderSize;
    if (length > tile->maxLength || !m_VM->ForgeData(0, tile, frame + kFrameHeaderSize, length)) {
        m_VM->DestroyTile(tile);
        return true;
    }
    m_VM->ScheduleTile(tile);
    return true;
}

// ---- sending ------------------------------------------------------------------------------------

bool ZoReptileNetworkHandler::ScheduleTile(ZoReptile* vm, tReplicativeTile* tile) {
    if ((tile->flags & tReplicativeTile::kReceived) != 0) {
        vm->FlagTileExecution(tile);
        return true;
    }
    if ((tile->flags & tReplicativeTile::kSent) != 0) return true;
    bool const sent = SendTile(tile);
    if (sent) tile->flags |= tReplicativeTile::kSent;
    vm->DestroyTile(tile);
    return sent;
}

uint32_t ZoReptileNetworkHandler::MaxTileImage(tReplicativeTile const* tile) const {
    if (tile != nullptr &&
        (tile->flags & (tReplicativeTile::kReceived | tReplicativeTile::kSent)) != 0)
        return ZiReptileHandler::MaxTileImage(tile);
    return MaxFrameImage();
}

uint32_t ZoReptileNetworkHandler::MaxFrameImage() const {
    uint32_t frame = std::min(m_Config.txBufferSize, kMaxFrameSize);
    if (m_Config.protocol == ZoSocket::UDP) frame = std::min(frame, kMaxDatagramSize);
    return frame > kFrameHeaderSize ? frame - kFrameHeaderSize : 0;
}

void ZoReptileNetworkHandler::WriteFrame(tReplicativeTile const* tile, uint8_t* out) {
    uint32_t const total = tile->length + kFrameHeaderSize;
    uint64_t const slice = tile->timeSlice / 10;
    out[0] = kFrameMarker;
    out[1] = static_cast<uint8_t>(total >> 8);
    out[2] = static_cast<uint8_t>(total);
    out[3] = static_cast<uint8_t>(tile->priority);
    out[4] = static_cast<uint8_t>(slice > kMaxSliceByte ? kMaxSliceByte : slice);
    if (tile->length > 0) std::memcpy(out + kFrameHeaderSize, tile->image, tile->length);
}

bool ZoReptileNetworkHandler::SendTile(tReplicativeTile* tile) {
    if (!m_Initialised || tile == nullptr) return false;
    bool const tcp = m_Config.protocol == ZoSocket::TCP;
    bool const hasCaller = tile->callerWord1 != 0 && tile->callerWord2 != 0;
    uint32_t index = 0;
    ZoSocket::tNetAddr to = m_Slots[0].peerAddress;
    if (hasCaller) {
        if (tcp) {
            index = tile->callerWord1;
        } else {
            index = tile->callerWord2 >> 16;
            to.ipv4 = tile->callerWord1;
            to.port = static_cast<uint16_t>(tile->callerWord2);
        }
    }
    if (index >= m_Slots.size()) return false;
    tSlot& slot = m_Slots[index];
    uint64_t const total = uint64_t{tile->length} + kFrameHeaderSize;

    SlotLock const lock(slot);
    // Checked under the lock: the connection that sent the call may have been replaced meanwhile.
    if (slot.socket == nullptr || !slot.txBuffer) return false;
    if (tcp && hasCaller && slot.token != tile->callerWord2) return false;
    if (tcp && slot.socket->m_State != ZoSocket::CONNECTED) return false;
    if (tile->length > MaxFrameImage()) return false;
    WriteFrame(tile, slot.txBuffer.get());
    slot.txLength = static_cast<int32_t>(total);
    int32_t const sent =
        tcp ? SendTCP(slot.socket, slot.txBuffer.get(), slot.txLength, m_Config.isBlocking)
            : SendUDP(slot.socket, to, slot.txBuffer.get(), slot.txLength, m_Config.isBlocking,
                      AnswerFrom(slot, to));
    if (tcp && sent != slot.txLength) {
        // Part of a frame on the stream, or a peer that stopped reading: the connection goes (the
        // receive pass then sees it end).
        slot.socket->Destroy();
    }
    return sent == slot.txLength;
}

int32_t ZoReptileNetworkHandler::SendTCP(ZoSocket* socket, uint8_t* data, int32_t length,
                                         bool blocking) {
    if (socket == nullptr || data == nullptr || length < 0) return -1;
    uint32_t const waitUs = blocking ? kBlockingWaitUs : kNonBlockingWaitUs;
    return socket->SendAll(reinterpret_cast<char*>(data), length, waitUs, kSendRetries);
}

int32_t ZoReptileNetworkHandler::SendUDP(ZoSocket* socket, ZoSocket::tNetAddr const& to,
                                         uint8_t* data, int32_t length, bool blocking,
                                         ZoSocket::tNetAddr const& from) {
    if (socket == nullptr || data == nullptr || length < 0) return -1;
    uint32_t const waitUs = blocking ? kBlockingWaitUs : kNonBlockingWaitUs;
    return socket->SendAllTo(to, reinterpret_cast<char*>(data), length, waitUs, kSendRetries,
                             &from);
}

ZoSocket::tNetAddr ZoReptileNetworkHandler::AnswerFrom(tSlot const& slot,
                                                       ZoSocket::tNetAddr const& to) {
    ZoSocket::tNetAddr from{};
    auto const known = slot.answerFrom.find(PeerAddressKey(to.ipv4, to.port));
    if (known != slot.answerFrom.end()) from.ipv4 = known->second;
    return from;
}

// ---- callers ------------------------------------------------------------------------------------

uint32_t ZoReptileNetworkHandler::ExtractTileCallerIpv4(tReplicativeTile const* tile) {
    if (tile == nullptr || !m_Initialised) return 0;
    if (m_Config.protocol == ZoSocket::UDP) return tile->callerWord1;
    tSlot const* slot = GetSlot(tile->callerWord1);
    if (slot == nullptr || slot->socket == nullptr || slot->token != tile->callerWord2) return 0;
    return slot->socket->m_Address.ipv4;
}

uint16_t ZoReptileNetworkHandler::ExtractTileCallerPort(tReplicativeTile const* tile) {
    if (tile == nullptr || !m_Initialised) return 0;
    if (m_Config.protocol == ZoSocket::UDP) return static_cast<uint16_t>(tile->callerWord2);
    tSlot const* slot = GetSlot(tile->callerWord1);
    if (slot == nullptr || slot->socket == nullptr || slot->token != tile->callerWord2) return 0;
    return slot->socket->m_Address.port;
}

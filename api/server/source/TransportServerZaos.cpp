/*
 * A TCP or UDP server built on one listening socket and an event poller. Each wait hands ready
 * descriptors to callbacks that accept clients, read and reassemble stream frames, or read
 * datagrams and create peer entries; complete frames go to the message callback. Connections live
 * in `connections` by id, with `byAddress` mapping peer address and port to that id. A close runs
 * the closed callback, unregisters the socket and parks the entry in `closed` until the pass ends.
 * Closes asked for while sending or delivering are queued and carried out by RunTimers, which also
 * applies the session-open, send-stall and UDP idle time-outs and returns when it must run next.
 */
#include "api/server/source/TransportServerZaos.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "api/common/TamrixStreamFraming.h"
#include "schemas/Frame.pb.h"
#include "zaos/log/ZoLineOutput.h"
#include "zaos/os/ZoDeadline.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kStreamHeaderSize = TamrixTcpUtilities::kHeaderSize;
// Bytes read from one ready connection per pass, so that one busy peer cannot hold the others.
constexpr size_t kReadBudgetPerPass = 256 * 1024;
// Datagrams read per pass.
constexpr int kDatagramsPerPass = 64;
// Accepting pauses this long when the process is out of descriptors.
constexpr milliseconds kAcceptBackOff{100};

// Asks the utilities to resize from no buffer (null, size 0) to `size`, so a fresh buffer comes
// back; `capacity` is zeroed first and receives what the resize reports, and callers treat a null
// result as failure.
uint8_t* Allocate(TamrixTcpUtilities const& utilities, uint32_t size, uint32_t& capacity) {
    capacity = 0;
    return utilities.ResizeBuffer(static_cast<unsigned char*>(nullptr), 0, size, capacity);
}

uint64_t AddressKey(ZoSocket::tNetAddr const& address) {
    return (uint64_t{address.ipv4} << 16) | address.port;
}

// Both fields go from network to host byte order, so `ipv4` holds the first octet in its top byte,
// as GetConnectionInfoString prints it.
ZoSocket::tNetAddr FromSockaddr(sockaddr_in const& address) {
    ZoSocket::tNetAddr peer{};
    peer.ipv4 = ntohl(address.sin_addr.s_addr);
    peer.port = ntohs(address.sin_port);
    return peer;
}

// The caller captures errno right after the failing call and passes it in, since later library
// calls may overwrite errno.
void PrintSendError(zoapi::LogRateLimiter& log, int error) {
    log.Print([&](std::ostream& out) { out << "Error Sending: " << std::strerror(error) << '\n'; });
}

// The whole datagram must parse as a Frame and the header field must be set; HandleDatagram uses
// this to decide whether an unknown source earns a peer entry.
bool ParsesAsFrame(uint8_t const* data, uint32_t length) {
    Tamrix::Api::Frame frame;
    return frame.ParseFromArray(data, static_cast<int>(length)) && frame.has_header();
}

}  // namespace

// The stream is released before the socket it reads from, so it is gone before the socket shuts
// down.
TransportServerZaos::tConnection::~tConnection() {
    stream.reset();
    socket.reset();  // shuts down and closes
    std::free(rxBuffer);
    std::free(txBuffer);
}

TransportServerZaos::TransportServerZaos() : TransportServerZaos(tConfiguration()) {}

TransportServerZaos::TransportServerZaos(tConfiguration const& config)
    : TransportServerZaos(config, tLimits()) {}

// By default the closed callback only logs through OnClosedConnectionCallback.
// InitializeConnection may throw, in which case no server object exists.
TransportServerZaos::TransportServerZaos(tConfiguration const& config, tLimits const& bounds)
    : configuration(config), limits(bounds), closedCallback([this](ClientConnectionHandle handle) {
          OnClosedConnectionCallback(handle);
      }) {
    InitializeConnection();
}

// The listener leaves the poller before anything else is released. Each CloseConnection extracts
// its entry from `connections`, so the loop ends once the map is empty. Clearing `closed` then
// frees the parked entries, and the callbacks are dropped last.
TransportServerZaos::~TransportServerZaos() {
    if (listeningConnection && listeningConnection->socket) {
        poller.Remove(static_cast<int>(listeningConnection->socket->m_Socket));
    }
    listeningConnection.reset();
    while (!connections.empty()) {
        ClientConnectionHandle const handle = connections.begin()->second.first;
        CloseConnection(handle);
    }
    closed.clear();
    initialized = false;
    messageCallback = nullptr;
    closedCallback = nullptr;
}

void TransportServerZaos::InitializeConnection() {
    ZoSocket::Init();
    // Below a stream header nothing fits; the transmit room would be negative.
    configuration.rxBufferSize = std::max(configuration.rxBufferSize, kMinBufferSize);
    // The transmit size is raised again below to the capacity actually obtained.
    configuration.txBufferSize = std::max(configuration.txBufferSize, kMinBufferSize);
    bool const udp = configuration.socketType == ZoSocket::UDP;

    // The listener is kept as a tConnection so that it owns the UDP receive buffer and the shared
    // transmit buffer, which GetTxBuffer hands out.
    listeningConnection = std::make_unique<tConnection>();
    tConnection& listener = *listeningConnection;
    listener.socket = std::make_unique<ZoSocket>();
    listener.socket->Create(configuration.socketType, true, false, 0, 0, 4);

    if (udp) {
        // Only a UDP listener reads data itself; each TCP client reads through its own stream.
        listener.rxBuffer = Allocate(tcpUtilities, configuration.rxBufferSize, listener.rxCapacity);
    }
    // GetTxBuffer reports 65507 bytes of room in UDP mode, so the buffer must hold them.
    uint32_t const txSize =
        udp ? std::max(configuration.txBufferSize, kMaxUdpFrame) : configuration.txBufferSize;
    // `txBase` keeps the first capacity obtained, and GetTxBuffer passes it to every later
    // FitTxBuffer call. The configured size follows the real capacity.
    listener.txBuffer = Allocate(tcpUtilities, txSize, txCapacity);
    txBase = txCapacity;
    configuration.txBufferSize = std::max(configuration.txBufferSize, txCapacity);
    // Set before the checks that may throw.
    initialized = true;

    ZoSocket::tNetAddr address{};
    // The configured address bytes are copied as they are, with no byte-order conversion, unlike
    // peer addresses from FromSockaddr.
    std::memcpy(&address.ipv4, configuration.bindAddress, sizeof address.ipv4);
    address.port = static_cast<uint16_t>(configuration.port);
    // A missing buffer and a failed bind end construction with the same exception.
    if ((udp && listener.rxBuffer == nullptr) || listener.txBuffer == nullptr ||
        !listener.socket->Bind(address)) {
        throw std::runtime_error("Bad socket initialization");
    }
    int const fd = static_cast<int>(listener.socket->m_Socket);
    if (!udp) {
        ZoLineOutput::Write(ZoLineOutput::kStdout, "Starting TCP Server listening...\n");
        // A burst of connects waits in the kernel until the next pass accepts it, instead of
        // being retried by the clients a second later.
        listener.socket->Listen(
            std::max<uint32_t>(15, std::min<uint32_t>(limits.maxConnections, 4096)));
    } else {
        ZoLineOutput::Write(ZoLineOutput::kStdout, "Starting UDP Server\n");
    }
    // Accepting every pending client must end when none is left.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // One poller callback serves the listener, and the socket type captured here picks its handler
    // once.
    poller.Add(fd, EPOLLIN, [this, udp](uint32_t) {
        if (udp) {
            ManageUdpInterface();
        } else {
            ManageTcpInterface();
        }
    });
    // All three marks start at construction, so the first accept round and the first idle sweep
    // are measured from it.
    lastIdleSweep = Clock::now();
    lastAcceptRound = lastIdleSweep;
    servedUpTo = lastIdleSweep;
}

// Later accepts, time-outs, sweeps and evictions read these values; streams already created were
// given their stream limits at accept time.
void TransportServerZaos::SetLimits(tLimits const& newLimits) {
    limits = newLimits;
}

// Answers 0 when there is no listener, its socket is invalid or getsockname fails; otherwise the
// port in host byte order.
uint16_t TransportServerZaos::GetBoundPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!listeningConnection || listeningConnection->socket->m_Socket < 0 ||
        getsockname(static_cast<int>(listeningConnection->socket->m_Socket),
                    reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Only TCP connections have a stream: UDP peers and unknown ids answer false and leave both
// outputs untouched.
bool TransportServerZaos::GetConnectionUsage(uint32_t connectionId, size_t& receiveCapacity,
                                             size_t& queuedBytes) const {
    auto found = connections.find(connectionId);
    if (found == connections.end() || !found->second.second->stream) return false;
    ZoStreamConnection const& stream = *found->second.second->stream;
    receiveCapacity = stream.Reassembler().Capacity();
    queuedBytes = stream.Queued();
    return true;
}

uint32_t TransportServerZaos::GetNextConnectionId() {
    // 1 follows UINT32_MAX: 0 is never an id.
    uint32_t current = connectionCounter.load();
    uint32_t next = 0;
    do {
        next = current == UINT32_MAX ? 1 : current + 1;
    } while (!connectionCounter.compare_exchange_weak(current, next));
    return next;
}

std::string TransportServerZaos::GetConnectionInfoString(ZoSocket::eType type,
                                                         ZoSocket::tNetAddr address) {
    std::ostringstream text;
    text << "type=" << (type == ZoSocket::TCP ? "TCP" : type == ZoSocket::UDP ? "UDP" : "UNKNOWN");
    uint32_t const ip = address.ipv4;
    text << ";ip=" << (ip >> 24) << '.' << ((ip >> 16) & 0xFF) << '.' << ((ip >> 8) & 0xFF) << '.'
         << (ip & 0xFF) << ";port=" << address.port;
    return text.str();
}

TransportServerZaos::Entry* TransportServerZaos::FindExistingConnectionHandle(
    ZoSocket::tNetAddr const& address) {
    // An address may still map to an id whose entry is already gone; FindById then answers null.
    auto found = byAddress.find(AddressKey(address));
    return found == byAddress.end() ? nullptr : FindById(found->second);
}

TransportServerZaos::Entry* TransportServerZaos::FindById(uint32_t connectionId) {
    auto found = connections.find(connectionId);
    return found == connections.end() ? nullptr : &found->second;
}

// Takes the next id not in use, stamps the opening time as the first activity, and points the
// address index at the new id, replacing any earlier mapping. The id waits for the session-open
// time-out only when a session query is set. The returned reference stays valid until the entry is
// extracted.
TransportServerZaos::Entry& TransportServerZaos::AddEntry(std::unique_ptr<tConnection> connection,
                                                          eConnectionKind kind,
                                                          ZoSocket::tNetAddr const& peer) {
    ClientConnectionHandle handle;
    do {
        handle.connectionId = GetNextConnectionId();
    } while (connections.count(handle.connectionId) != 0);  // only after 2^32 connections
    handle.connectionKind = static_cast<uint32_t>(kind);
    handle.connectionInfo = GetConnectionInfoString(configuration.socketType, peer);
    connection->opened = Clock::now();
    connection->lastActivity = connection->opened;
    uint32_t const id = handle.connectionId;
    byAddress[AddressKey(peer)] = id;
    if (sessionQuery != nullptr) awaitingSession.push_back(id);
    return connections.emplace(id, Entry(std::move(handle), std::move(connection))).first->second;
}

void TransportServerZaos::OnMessage(Receiver callback) {
    messageCallback = std::move(callback);
}

void TransportServerZaos::RegisterOnConnectionClosedCallback(ClosedCallback callback) {
    closedCallback = std::move(callback);
}

// Logs the info string under the "connection id" label; the numeric id is not printed.
void TransportServerZaos::OnClosedConnectionCallback(ClientConnectionHandle const& handle) {
    connectionLog.Print([&](std::ostream& out) {
        out << "-- server connection closed callback --\n"
            << "connection id : " << handle.connectionInfo << "\n"
            << "-------------------------------------------\n";
    });
}

// The order matters. `closing` is set before the closed callback runs, so a close asked from
// inside it answers 1 without recursing, and the callback still sees the entry in the table. The
// address index is erased only while it still points at this id. UDP peers give back their
// per-address count. The socket leaves the poller and is destroyed only when it is valid, which
// UDP peer sockets never are. Returns 0 only for an unknown id.
int TransportServerZaos::CloseConnection(ClientConnectionHandle const& handle) {
    auto found = connections.find(handle.connectionId);
    if (found == connections.end()) return 0;
    tConnection& connection = *found->second.second;
    if (connection.closing) return 1;  // the callback of this very close asked again
    connection.closing = true;
    if (closedCallback) closedCallback(found->second.first);

    uint32_t const id = found->first;
    ZoSocket& socket = *connection.socket;
    auto byPeer = byAddress.find(AddressKey(socket.m_Address));
    if (byPeer != byAddress.end() && byPeer->second == id) byAddress.erase(byPeer);
    if (found->second.first.connectionKind ==
        static_cast<uint32_t>(eConnectionKind::CONNECTION_KIND_UDP_PEER)) {
        uint32_t const ip = socket.m_Address.ipv4;  // packed record: copied, not referenced
        auto perIp = udpPeersPerIp.find(ip);
        if (perIp != udpPeersPerIp.end() && --perIp->second == 0) udpPeersPerIp.erase(perIp);
    }
    sending.erase(id);
    if (socket.m_Socket >= 0) {
        poller.Remove(static_cast<int>(socket.m_Socket));
        socket.Destroy();
    }
    // The entry itself lives on until the pass ends: a frame of it may be being delivered.
    closed.push_back(connections.extract(found));
    return 1;
}

// With nothing queued, or no stream as for UDP peers, the close is requested at once; otherwise
// FlushTcp requests it when the queue empties. The close always goes through the queue, never at
// once.
int TransportServerZaos::CloseConnectionWhenSent(ClientConnectionHandle const& handle) {
    Entry* entry = FindById(handle.connectionId);
    if (entry == nullptr) return 0;
    tConnection& connection = *entry->second;
    connection.closeWhenSent = true;
    if (!connection.stream || connection.stream->Queued() == 0) RequestClose(*entry);
    return 1;
}

// The `closeRequested` flag keeps each id queued at most once; CloseRequested carries the closes
// out later.
void TransportServerZaos::RequestClose(Entry& entry) {
    if (entry.second->closeRequested) return;
    entry.second->closeRequested = true;
    closeRequests.push_back(entry.first.connectionId);
}

// Closed callbacks may request further closes, so the queue is swapped out and drained until it
// stays empty. Ids already closed are skipped.
void TransportServerZaos::CloseRequested() {
    while (!closeRequests.empty()) {
        std::vector<uint32_t> ids;
        ids.swap(closeRequests);
        for (uint32_t id : ids) {
            Entry* entry = FindById(id);
            if (entry != nullptr) CloseConnection(ClientConnectionHandle(entry->first));
        }
    }
}

// Without a backlog, served time simply follows the last look. With a backlog that began at t0,
// the hold is kMaxBacklogHold = H, and a look at t0 + H + 5 ms moves servedUpTo to at least t0 + 5
// ms, so time-outs run at most H behind.
void TransportServerZaos::AdvanceServedUpTo(Clock::time_point look) {
    if (!udpBacklog) {
        backlogSince.reset();
        servedUpTo = std::max(servedUpTo, look);
        return;
    }
    // Datagrams wait that this pass did not read: what waited behind a slow handler gets a few
    // passes before anyone is judged, but a peer that keeps the socket full never stops the
    // time-outs for longer than kMaxBacklogHold.
    if (!backlogSince) backlogSince = look;
    if (look - *backlogSince > kMaxBacklogHold) {
        servedUpTo = std::max(servedUpTo, look - kMaxBacklogHold);
    }
}

// recvTimeout is read as microseconds.
void TransportServerZaos::Process() {
    // The largest time-outs mean "for ever": the deadline stops at the clock's end.
    ProcessUntil(ZoDeadlineAfter(
        Clock::now(), std::chrono::duration<uint64_t, std::micro>(configuration.recvTimeout)));
}

void TransportServerZaos::ProcessUntil(Clock::time_point deadline) {
    // Time-outs are judged at the time up to which the peers were served, not at the clock: a
    // loop held elsewhere (a slow handler) first serves what became ready meanwhile. A time-out
    // due but not judged yet makes the wait return at once, so that it is judged after that.
    Clock::time_point const wakeAt = std::min(deadline, RunTimers(servedUpTo));
    Clock::time_point const now = Clock::now();
    // Reset before the wait, so only a datagram pass that reads its full count in this wait marks
    // a backlog.
    udpBacklog = false;
    poller.Wait(wakeAt > now ? wakeAt - now : Clock::duration::zero());
    AdvanceServedUpTo(poller.LastLook());
    RunTimers(servedUpTo);
    // Entries closed during delivery are freed only here, after every callback of the pass has
    // returned.
    closed.clear();
}

void TransportServerZaos::Deliver(ClientConnectionHandle const& handle, uint8_t const* data,
                                  uint32_t length) {
    // A frame that nobody can take is dropped rather than ending the program.
    if (messageCallback)
        messageCallback(handle, const_cast<uint8_t*>(data), static_cast<int>(length));
}

// Any reported time-out counts as a session, 0 included.
bool TransportServerZaos::HoldsSession(Entry const& entry) const {
    return sessionQuery != nullptr &&
           sessionQuery->OpenedSessionTimeoutMs(entry.first.connectionId).has_value();
}

// A session's own time-out wins when it is non-zero; no session or a time-out of 0 falls back to
// the peer limit. A session of 30000 ms gives 30 s.
TransportServerZaos::Clock::duration TransportServerZaos::UdpIdleLimit(Entry const& entry) const {
    std::optional<uint32_t> const session =
        sessionQuery != nullptr ? sessionQuery->OpenedSessionTimeoutMs(entry.first.connectionId)
                                : std::nullopt;
    return milliseconds(session.value_or(0) != 0 ? *session : limits.udpPeerIdleTimeoutMs);
}

// Returns the earliest time at which something here falls due, or the clock's maximum when nothing
// does.
TransportServerZaos::Clock::time_point TransportServerZaos::RunTimers(Clock::time_point now) {
    CloseRequested();
    Clock::time_point next = Clock::time_point::max();

    if (acceptPaused) {
        if (now >= nextAccept) {
            // Re-arms the listener that PauseAccepts silenced.
            poller.Modify(static_cast<int>(listeningConnection->socket->m_Socket), EPOLLIN);
            acceptPaused = false;
        } else {
            next = std::min(next, nextAccept);
        }
    }

    // Connections that have not opened their session in time. Deadlines follow creation order.
    while (!awaitingSession.empty()) {
        if (sessionQuery == nullptr) {
            awaitingSession.clear();
            break;
        }
        // Entries already closed, or that hold a session, leave the queue. AddEntry appends in
        // creation order and all entries share one limit, so the first entry not yet due ends the
        // walk.
        Entry* entry = FindById(awaitingSession.front());
        if (entry == nullptr || HoldsSession(*entry)) {
            awaitingSession.pop_front();
            continue;
        }
        Clock::time_point const due =
            entry->second->opened + milliseconds(limits.sessionOpenTimeoutMs);
        if (now < due) {
            next = std::min(next, due);
            break;
        }
        awaitingSession.pop_front();
        connectionLog.Print([&](std::ostream& out) {
            out << "No session opened in " << limits.sessionOpenTimeoutMs
                << " ms, closing the connection: " << entry->first.connectionInfo
                << '\n';
        });
        CloseConnection(ClientConnectionHandle(entry->first));
    }

    // Peers that stopped reading what waits for them.
    // Closing changes `sending`: the overdue ones are collected first and closed after the walk.
    std::vector<uint32_t> stalled;
    // `sending` holds the connections with queued output. One is stalled when its stream has made
    // no progress for sendStallTimeoutMs.
    for (uint32_t id : sending) {
        Entry* entry = FindById(id);
        if (entry == nullptr || !entry->second->stream) continue;
        Clock::time_point const due =
            entry->second->stream->LastProgress() + milliseconds(limits.sendStallTimeoutMs);
        if (now < due) {
            next = std::min(next, due);
        } else {
            stalled.push_back(id);
        }
    }
    for (uint32_t id : stalled) {
        if (Entry* entry = FindById(id)) {
            sendLog.Print([&](std::ostream& out) {
                out << "Peer reads nothing for " << limits.sendStallTimeoutMs
                    << " ms, closing the connection: " << entry->first.connectionInfo
                    << '\n';
            });
            CloseConnection(ClientConnectionHandle(entry->first));
        }
    }

    // Silent UDP peers, swept at most once a second.
    if (configuration.socketType == ZoSocket::UDP && !connections.empty()) {
        // The sweep period is the idle limit capped at one second: a limit of 300 ms sweeps every
        // 300 ms, and 60000 ms sweeps every second. A peer therefore goes between its limit and
        // its limit plus one period.
        Clock::duration const every = std::min<Clock::duration>(
            milliseconds(limits.udpPeerIdleTimeoutMs), std::chrono::seconds(1));
        if (now - lastIdleSweep >= every) {
            lastIdleSweep = now;
            std::vector<uint32_t> gone;
            // Ids are collected first because CloseConnection extracts entries from the map being
            // walked.
            for (auto const& entry : connections) {
                if (now - entry.second.second->lastActivity >= UdpIdleLimit(entry.second)) {
                    gone.push_back(entry.first);
                }
            }
            for (uint32_t id : gone) {
                Entry* entry = FindById(id);
                if (entry != nullptr) CloseConnection(ClientConnectionHandle(entry->first));
            }
        }
        // The next sweep is scheduled only while peers remain.
        if (!connections.empty()) next = std::min(next, lastIdleSweep + every);
    }
    // Carries out closes that the closed callbacks of this run requested before the due time is
    // returned.
    CloseRequested();
    return next;
}

// ---------------------------------------------------------------------------------- TCP ------

void TransportServerZaos::PauseAccepts(Clock::time_point until) {
    // The listener stays quiet (it would report its pending clients on every wait) until then.
    poller.Modify(static_cast<int>(listeningConnection->socket->m_Socket), 0);
    // RunTimers restores the listener once `nextAccept` is reached.
    acceptPaused = true;
    nextAccept = until;
}

void TransportServerZaos::ManageTcpInterface() {
    Clock::time_point const now = Clock::now();
    // Accept rounds run at most once per acceptIntervalMs and never inside a back-off. With an
    // interval of 50 ms, the last round at t and the listener ready at t + 20 ms, accepts pause
    // until t + 50 ms.
    Clock::time_point const due =
        std::max(acceptBackOffUntil, lastAcceptRound + milliseconds(limits.acceptIntervalMs));
    if (now < due) {
        PauseAccepts(due);
        return;
    }
    lastAcceptRound = now;
    AcceptTcpClients();
}

void TransportServerZaos::AcceptTcpClients() {
    int const listenFd = static_cast<int>(listeningConnection->socket->m_Socket);
    // Accepts until the queue is empty (EAGAIN); interrupted calls and clients that aborted before
    // accept are simply retried.
    while (true) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int const fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or memory: the pending clients wait a little.
                int const error = errno;
                connectionLog.Print([&](std::ostream& out) {
                    out << "Accept failed: " << std::strerror(error) << '\n';
                });
                acceptBackOffUntil = Clock::now() + kAcceptBackOff;
                PauseAccepts(acceptBackOffUntil);
            }
            return;
        }
        ZoSocket::tNetAddr const peer = FromSockaddr(address);
        // Refused when the table is full or the same address and port already has a connection;
        // the descriptor is closed, so the client sees the connection end.
        if (connections.size() >= limits.maxConnections || FindExistingConnectionHandle(peer)) {
            connectionLog.Print([&](std::ostream& out) {
                out << "Refused a connection from "
                    << GetConnectionInfoString(ZoSocket::TCP, peer) << ": "
                    << connections.size() << " connections open" << '\n';
            });
            ::close(fd);
            continue;
        }
        int const one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_unique<tConnection>();
        connection->socket = std::make_unique<ZoSocket>();
        connection->socket->AssignNativeSocket(static_cast<unsigned long>(fd), ZoSocket::TCP,
                                               ZoSocket::CONNECTED);
        connection->socket->m_Address = peer;
        // The stream's limits come from the configuration and from the limits in force at this
        // accept.
        ZoStreamConnection::tLimits streamLimits;
        streamLimits.baseReceiveBytes = configuration.rxBufferSize;
        streamLimits.maxFrameBytes = limits.maxRequestBytes;
        streamLimits.maxQueuedBytes = limits.maxQueuedBytes;
        connection->stream =
            std::make_unique<ZoStreamConnection>(fd, TamrixStreamFraming::Rule(), streamLimits);
        Entry& entry =
            AddEntry(std::move(connection), eConnectionKind::CONNECTION_KIND_TCP_CLIENT, peer);
        uint32_t const id = entry.first.connectionId;
        // If the poller cannot take the descriptor, the new entry is closed at once and its closed
        // callback still runs.
        if (!poller.Add(fd, EPOLLIN, [this, id](uint32_t events) { OnClientReady(id, events); })) {
            CloseConnection(ClientConnectionHandle(entry.first));
        }
    }
}

void TransportServerZaos::OnClientReady(uint32_t connectionId, uint32_t events) {
    Entry* entry = FindById(connectionId);
    if (entry == nullptr) return;
    // Writes are served first. A flush may close the connection, so the entry is looked up again
    // before reading, and errors and hang-ups go to the receive path.
    if (events & EPOLLOUT) {
        FlushTcp(*entry);
        entry = FindById(connectionId);
        if (entry == nullptr) return;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReceiveTcp(*entry);
}

void TransportServerZaos::ReceiveTcp(Entry& entry) {
    tConnection& connection = *entry.second;
    // A connection waiting for its queued close reads nothing more.
    if (connection.closeRequested) return;
    if (connection.peerEnded) {
        // Reported although only writes are watched: the socket failed or is shut both ways.
        CloseConnection(ClientConnectionHandle(entry.first));
        return;
    }
    // Reads up to the budget. The delivery callback answers false once the connection is closing
    // or a close is requested, which stops further frames. The second callback only logs a skipped
    // bad header.
    auto const result = connection.stream->Receive(
        kReadBudgetPerPass,
        [&](uint8_t const* frame, uint32_t length) {
            Deliver(entry.first, frame, length);
            return !connection.closing && !connection.closeRequested;
        },
        [&] {
            headerLog.Print(
                [](std::ostream& out) { out << "Incorrect token, flushing buffer" << '\n'; });
        });
    if (connection.closing) return;  // closed while a frame was being delivered
    switch (result) {
        case ZoStreamConnection::eReceive::kOpen:
        case ZoStreamConnection::eReceive::kStopped:
            return;
        case ZoStreamConnection::eReceive::kTooLong:
            headerLog.Print([&](std::ostream& out) {
                out << "Stream header announces a frame of "
                    << connection.stream->Reassembler().RefusedLength()
                    << " bytes, above the limit of "
                    << connection.stream->Reassembler().MaxFrameLength()
                    << ", closing the connection: " << entry.first.connectionInfo
                    << '\n';
            });
            break;
        case ZoStreamConnection::eReceive::kNoMemory:
            headerLog.Print([&](std::ostream& out) {
                out << "No memory for a frame, closing the connection: "
                    << entry.first.connectionInfo << '\n';
            });
            break;
        case ZoStreamConnection::eReceive::kClosed:
            // The peer ended its stream. With output still queued, reads stop and the connection
            // closes after its answers are sent; with nothing queued it closes now.
            if (connection.stream->Queued() != 0) {
                // The peer only stopped sending: its answers go out first (or the stall
                // time-out closes it), with no more reads.
                connection.peerEnded = true;
                connection.closeWhenSent = true;
                WatchWrites(entry, true);
                return;
            }
            break;
        case ZoStreamConnection::eReceive::kFailed:
            break;
    }
    CloseConnection(ClientConnectionHandle(entry.first));
}

void TransportServerZaos::WatchWrites(Entry& entry, bool writes) {
    // A stream the peer ended stays readable: watching it would wake every wait.
    uint32_t const reads = entry.second->peerEnded ? 0u : uint32_t{EPOLLIN};
    poller.Modify(static_cast<int>(entry.second->socket->m_Socket),
                  writes ? reads | uint32_t{EPOLLOUT} : reads);
    if (writes) {
        sending.insert(entry.first.connectionId);
    } else {
        sending.erase(entry.first.connectionId);
    }
}

void TransportServerZaos::FlushTcp(Entry& entry) {
    tConnection& connection = *entry.second;
    // A failed flush closes the connection at once, and errno is read before anything else can
    // change it.
    if (!connection.stream->Flush()) {
        int const error = errno;
        PrintSendError(sendLog, error);
        CloseConnection(ClientConnectionHandle(entry.first));
        return;
    }
    // Still queued: writes stay watched. Once empty, write interest ends and a close waiting for
    // the send is requested.
    if (connection.stream->Queued() != 0) return;
    WatchWrites(entry, false);
    if (connection.closeWhenSent) RequestClose(entry);
}

// ---------------------------------------------------------------------------------- UDP ------

void TransportServerZaos::ManageUdpInterface() {
    tConnection& listener = *listeningConnection;
    int const fd = static_cast<int>(listener.socket->m_Socket);
    // Reads at most kDatagramsPerPass datagrams. An empty queue or an error returns without
    // marking a backlog; reaching the count marks one, since more may wait. An interrupted read
    // also uses up one of the passes.
    for (int i = 0; i < kDatagramsPerPass; ++i) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // A longer datagram is cut to the receive buffer.
        ssize_t const count = ::recvfrom(
            fd, listener.rxBuffer, std::min(configuration.rxBufferSize, listener.rxCapacity),
            MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), &length);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return;
        if (count == 0) continue;  // an empty datagram carries no frame
        HandleDatagram(FromSockaddr(address), listener.rxBuffer, static_cast<uint32_t>(count));
    }
    udpBacklog = true;  // datagrams may wait that this pass did not serve
}

void TransportServerZaos::HandleDatagram(ZoSocket::tNetAddr const& from, uint8_t* data,
                                         uint32_t length) {
    // Datagrams are matched to peers by source address and port.
    Entry* entry = FindExistingConnectionHandle(from);
    if (entry == nullptr) {
        // A peer costs a table entry: only a source that sends a frame gets one.
        if (!ParsesAsFrame(data, length)) {
            connectionLog.Print([&](std::ostream& out) {
                out << "Dropped a datagram that is no frame from "
                    << GetConnectionInfoString(ZoSocket::UDP, from) << '\n';
            });
            return;
        }
        // AddUdpPeer may evict an older peer to make room, or refuse.
        entry = AddUdpPeer(from);
        if (entry == nullptr) {
            connectionLog.Print([&](std::ostream& out) {
                out << "No room for a new peer, dropped a datagram from "
                    << GetConnectionInfoString(ZoSocket::UDP, from) << '\n';
            });
            return;
        }
    }
    uint32_t const id = entry->first.connectionId;
    // The entry is looked up again after delivery, since the handler may have closed it.
    entry->second->lastActivity = Clock::now();
    Deliver(entry->first, data, length);
    // A peer waits while its own frame is served: that time is not its silence.
    if (Entry* served = FindById(id)) served->second->lastActivity = Clock::now();
}

// Answers whether a new peer from this address may be added, evicting when needed. A per-address
// limit of 0 counts as 1. When the address is at its limit, its least recently active sessionless
// peer must go, or the new one is refused. After that, a full table evicts the least recently
// active sessionless peer of any address.
bool TransportServerZaos::MakeRoomForUdpPeer(ZoSocket::tNetAddr const& peer) {
    uint32_t const ip = peer.ipv4;  // packed record: copied, not referenced
    // The least recently active peer that holds no opened session (of one address, or of all).
    auto evict = [&](bool sameAddressOnly) {
        Entry* victim = nullptr;
        for (auto& item : connections) {
            Entry& entry = item.second;
            if (sameAddressOnly && entry.second->socket->m_Address.ipv4 != ip) continue;
            // Only entries strictly less recently active than the current victim are considered,
            // and those holding a session are passed over.
            if (victim != nullptr && entry.second->lastActivity >= victim->second->lastActivity)
                continue;
            if (!HoldsSession(entry)) victim = &entry;
        }
        if (victim == nullptr) return false;
        CloseConnection(ClientConnectionHandle(victim->first));
        return true;
    };
    auto const perIp = udpPeersPerIp.find(ip);
    if (perIp != udpPeersPerIp.end() &&
        perIp->second >= std::max<uint32_t>(limits.maxUdpPeersPerAddress, 1) && !evict(true)) {
        return false;
    }
    return connections.size() < limits.maxConnections || evict(false);
}

TransportServerZaos::Entry* TransportServerZaos::AddUdpPeer(ZoSocket::tNetAddr const& peer) {
    if (!MakeRoomForUdpPeer(peer)) return nullptr;
    auto connection = std::make_unique<tConnection>();
    connection->socket = std::make_unique<ZoSocket>();
    connection->socket->Bind(peer);  // never created: the bind fails but records the address
    uint32_t const ip = peer.ipv4;   // packed record: copied, not referenced
    // Counted before the entry exists; CloseConnection takes the count back for UDP peers.
    ++udpPeersPerIp[ip];
    return &AddEntry(std::move(connection), eConnectionKind::CONNECTION_KIND_UDP_PEER, peer);
}

// ------------------------------------------------------------------------------ sending ------

uint8_t* TransportServerZaos::GetTxBuffer(unsigned long* size) {
    // The caller passes the frame size it wants and gets a pointer past the stream header, with
    // the room there in `*size`, so it must check the room it got back. For UDP the whole buffer
    // is returned with room kMaxUdpFrame. For TCP the buffer is fitted to size plus header within
    // the stream limit, and the header is written only when it fits. A size of 1000 needs 1012; a
    // fitted capacity of 4096 reports 4084.
    tConnection& listener = *listeningConnection;
    if (configuration.socketType == ZoSocket::UDP) {
        *size = kMaxUdpFrame;
        return listener.txBuffer;
    }
    // Computed in 64 bits, so adding the header cannot wrap.
    uint64_t const needed = uint64_t{*size} + kStreamHeaderSize;
    // Frames above the stream limit are never announced: a peer would have to close on them.
    if (*size <= TamrixTcpUtilities::kMaxFrameLength) {
        listener.txBuffer = tcpUtilities.FitTxBuffer(listener.txBuffer, needed, txBase, txCapacity);
        configuration.txBufferSize = std::max(configuration.txBufferSize, txCapacity);
    }
    if (needed <= txCapacity) {
        tcpUtilities.PrependHeader(listener.txBuffer, static_cast<unsigned int>(*size));
    }
    *size = txCapacity - kStreamHeaderSize;
    return listener.txBuffer + kStreamHeaderSize;
}

// For TCP, `data` must be the pointer GetTxBuffer returned, because the header is written in the
// kStreamHeaderSize bytes before it. Returns 0 only for an unknown id; a negative length sends
// nothing and still answers 1. UDP data goes out without a stream header.
int TransportServerZaos::Send(ClientConnectionHandle const& handle, char* data, int length) {
    Entry* entry = FindById(handle.connectionId);
    if (entry == nullptr) return 0;
    if (length < 0) return 1;
    tConnection& connection = *entry->second;
    if (configuration.socketType == ZoSocket::UDP) {
        SendUdp(connection, data, length);
        return 1;
    }
    if (connection.closing || connection.closeRequested) return 1;  // going: nothing more to it
    uint8_t* unit = reinterpret_cast<uint8_t*>(data) - kStreamHeaderSize;
    // The header written by GetTxBuffer must announce exactly what goes out.
    tcpUtilities.PrependHeader(unit, static_cast<unsigned int>(length));
    switch (connection.stream->Send(unit, uint64_t(length) + kStreamHeaderSize)) {
        case ZoStreamConnection::eSend::kSent:
            break;
        case ZoStreamConnection::eSend::kQueued:
            // The first queued unit starts write watching, which also starts the stall time-out
            // for this id.
            if (sending.count(handle.connectionId) == 0) WatchWrites(*entry, true);
            break;
        case ZoStreamConnection::eSend::kRefused:
            // Closed rather than losing a frame the peer may wait for. Not from here: the
            // router may be walking its tables.
            sendLog.Print([&](std::ostream& out) {
                out << "Peer does not read: " << connection.stream->Queued()
                    << " bytes wait, closing the connection: " << entry->first.connectionInfo
                    << '\n';
            });
            RequestClose(*entry);
            break;
        case ZoStreamConnection::eSend::kFailed: {
            // errno is read before logging can change it.
            int const error = errno;
            PrintSendError(sendLog, error);
            RequestClose(*entry);
            break;
        }
    }
    return 1;
}

// Datagrams leave through the listening socket, addressed to the peer's recorded address. A
// failure is only logged, and the peer stays open.
void TransportServerZaos::SendUdp(tConnection& peer, char* data, int length) {
    uint32_t const timeout = static_cast<uint32_t>(configuration.sendTimeout);
    if (listeningConnection->socket->SendAllTo(peer.socket->m_Address, data, length, timeout,
                                               kMaxSendTimeouts) < 0) {
        int const error = errno;
        PrintSendError(sendLog, error);
    }
}

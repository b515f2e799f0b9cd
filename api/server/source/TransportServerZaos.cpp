#include "api/server/source/TransportServerZaos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kStreamHeaderSize = TamrixTcpUtilities::kHeaderSize;

uint8_t* Allocate(TamrixTcpUtilities const& utilities, uint32_t size, uint32_t& capacity) {
    capacity = 0;
    return utilities.ResizeBuffer(static_cast<unsigned char*>(nullptr), 0, size, capacity);
}

// True for a stream header with a valid token whose length exceeds the frame size limit.
bool AnnouncesOverlongFrame(TamrixTcpUtilities const& utilities, uint8_t const* header) {
    if (std::memcmp(header, utilities.token.data(), TamrixTcpUtilities::kTokenSize) != 0) {
        return false;
    }
    uint32_t const length = (uint32_t{header[8]} << 24) | (uint32_t{header[9]} << 16) |
                            (uint32_t{header[10]} << 8) | uint32_t{header[11]};
    return length > TamrixTcpUtilities::kMaxFrameLength;
}

bool SameAddress(ZoSocket::tNetAddr const& a, ZoSocket::tNetAddr const& b) {
    return a.ipv4 == b.ipv4 && a.port == b.port;
}

}  // namespace

TransportServerZaos::tConnection::~tConnection() {
    socket.reset();  // shuts down and closes
    std::free(rxBuffer);
    std::free(txBuffer);
}

TransportServerZaos::TransportServerZaos() : TransportServerZaos(tConfiguration()) {}

TransportServerZaos::TransportServerZaos(tConfiguration const& config)
    : configuration(config), closedCallback([this](ClientConnectionHandle handle) {
          OnClosedConnectionCallback(handle);
      }) {
    InitializeConnection();
}

TransportServerZaos::~TransportServerZaos() {
    listeningConnection.reset();
    while (!connections.empty()) {
        ClientConnectionHandle const handle = connections.front().first;
        CloseConnection(handle);
    }
    initialized = false;
    messageCallback = nullptr;
    closedCallback = nullptr;
}

void TransportServerZaos::InitializeConnection() {
    ZoSocket::Init();
    listeningConnection = std::make_unique<tConnection>();
    tConnection& listener = *listeningConnection;
    listener.socket = std::make_unique<ZoSocket>();
    listener.socket->Create(configuration.socketType, true, false, 0, 0, 4);

    listener.rxBuffer = Allocate(tcpUtilities, configuration.rxBufferSize, listener.rxCapacity);
    // GetTxBuffer reports 65507 bytes of room in UDP mode, so the buffer must hold them.
    uint32_t const txSize = configuration.socketType == ZoSocket::UDP
                                ? std::max(configuration.txBufferSize, kMaxUdpFrame)
                                : configuration.txBufferSize;
    listener.txBuffer = Allocate(tcpUtilities, txSize, txCapacity);
    configuration.txBufferSize = std::max(configuration.txBufferSize, txCapacity);
    initialized = true;

    ZoSocket::tNetAddr address{};
    std::memcpy(&address.ipv4, configuration.bindAddress, sizeof address.ipv4);
    address.port = static_cast<uint16_t>(configuration.port);
    if (listener.rxBuffer == nullptr || listener.txBuffer == nullptr ||
        !listener.socket->Bind(address)) {
        throw std::runtime_error("Bad socket initialization");
    }
    std::cout << "Starting ";
    if (configuration.socketType == ZoSocket::TCP) {
        std::cout << "TCP Server listening..." << std::endl;
        listener.socket->Listen(15);
    } else {
        std::cout << "UDP Server" << std::endl;
    }
    lastIdleSweep = Clock::now();
}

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

uint32_t TransportServerZaos::GetNextConnectionId() {
    if (connectionCounter.load() == UINT32_MAX) {
        connectionCounter.store(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return 1;
    }
    return connectionCounter.fetch_add(1) + 1;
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
    for (Entry& entry : connections) {
        if (entry.second && entry.second->socket &&
            SameAddress(entry.second->socket->m_Address, address)) {
            return &entry;
        }
    }
    return nullptr;
}

TransportServerZaos::Entry* TransportServerZaos::FindById(uint32_t connectionId) {
    for (Entry& entry : connections) {
        if (entry.first.connectionId == connectionId) return &entry;
    }
    return nullptr;
}

void TransportServerZaos::OnMessage(Receiver callback) {
    messageCallback = std::move(callback);
}

void TransportServerZaos::RegisterOnConnectionClosedCallback(ClosedCallback callback) {
    closedCallback = std::move(callback);
}

void TransportServerZaos::OnClosedConnectionCallback(ClientConnectionHandle const& handle) {
    std::cout << "-- server connection closed callback --\n"
              << "connection id : " << handle.connectionInfo << "\n"
              << "-------------------------------------------\n";
}

int TransportServerZaos::CloseConnection(ClientConnectionHandle const& handle) {
    auto found = std::find_if(connections.begin(), connections.end(), [&](Entry const& entry) {
        return entry.first.connectionId == handle.connectionId;
    });
    if (found == connections.end()) return 0;
    if (closedCallback) closedCallback(found->first);
    // The callback may have closed connections itself; look the entry up again.
    found = std::find_if(connections.begin(), connections.end(), [&](Entry const& entry) {
        return entry.first.connectionId == handle.connectionId;
    });
    if (found != connections.end()) connections.erase(found);
    return 1;
}

void TransportServerZaos::Process() {
    if (configuration.socketType == ZoSocket::TCP) {
        ManageTcpInterface();
    } else {
        ManageUdpInterface();
    }
}

void TransportServerZaos::Deliver(ClientConnectionHandle const& handle, uint8_t* data,
                                  uint32_t length) {
    // A frame that nobody can take is dropped rather than ending the program.
    if (messageCallback) messageCallback(handle, data, static_cast<int>(length));
}

// ---------------------------------------------------------------------------------- TCP ------

void TransportServerZaos::AcceptTcpClient() {
    std::unique_ptr<ZoSocket> accepted(listeningConnection->socket->AsyncAccept(acceptIntervalMs));
    if (!accepted) return;
    ZoSocket::tNetAddr const peer = listeningConnection->socket->m_Address;
    if (FindExistingConnectionHandle(peer) != nullptr) return;  // closed as it goes

    auto connection = std::make_unique<tConnection>();
    connection->rxBuffer =
        Allocate(tcpUtilities, configuration.rxBufferSize, connection->rxCapacity);
    if (connection->rxBuffer == nullptr) return;
    connection->socket = std::move(accepted);
    ClientConnectionHandle handle;
    handle.connectionId = GetNextConnectionId();
    handle.connectionKind = CONNECTION_KIND_TCP_CLIENT;
    handle.connectionInfo = GetConnectionInfoString(configuration.socketType, peer);
    connections.emplace_back(std::move(handle), std::move(connection));
}

void TransportServerZaos::ManageTcpInterface() {
    AcceptTcpClient();
    for (size_t i = 0; i < connections.size(); ++i) {
        Entry& entry = connections[i];
        if (!entry.second || !entry.second->socket) continue;
        ZoSocket& socket = *entry.second->socket;
        if (socket.m_Socket == -1 || socket.m_State == ZoSocket::DISCONNECTED) {
            ClientConnectionHandle const handle = entry.first;
            CloseConnection(handle);
            return;  // the table changed; later entries wait for the next pass
        }
        if (socket.m_State != ZoSocket::CONNECTED) continue;
        if (!ReceiveTcp(entry)) socket.Disconnect();  // closed, with its callback, next pass
    }
}

bool TransportServerZaos::ReceiveTcp(Entry& entry) {
    tConnection& connection = *entry.second;
    ZoSocket& socket = *connection.socket;
    uint32_t const timeout = static_cast<uint32_t>(configuration.recvTimeout);

    if (!connection.headerReceived) {
        int32_t const count =
            socket.Recv(reinterpret_cast<char*>(connection.rxBuffer + connection.received),
                        static_cast<int32_t>(kStreamHeaderSize - connection.received), timeout);
        connection.received += static_cast<uint32_t>(std::max(count, 0));
        if (connection.received < kStreamHeaderSize) return true;

        uint32_t const length = tcpUtilities.ParseBufferHeader(connection.rxBuffer);
        connection.received = 0;
        connection.remaining = 0;
        if (length == 0) {
            if (AnnouncesOverlongFrame(tcpUtilities, connection.rxBuffer)) {
                std::cout << "Stream header announces a frame above "
                          << TamrixTcpUtilities::kMaxFrameLength
                          << " bytes, closing the connection: " << entry.first.connectionInfo
                          << std::endl;
                return false;
            }
            std::cout << "Incorrect token, flushing buffer" << std::endl;
            return true;
        }
        uint64_t const needed = uint64_t{length} + kStreamHeaderSize;
        if (needed > connection.rxCapacity) {
            connection.rxBuffer = tcpUtilities.ResizeBuffer(connection.rxBuffer, kStreamHeaderSize,
                                                            needed, connection.rxCapacity);
            if (needed > connection.rxCapacity) return true;  // header refused, counters 0
        }
        connection.payloadLength = length;
        connection.remaining = length;
        connection.headerReceived = true;
    }

    if (connection.remaining > 0) {
        int32_t const count = socket.Recv(
            reinterpret_cast<char*>(connection.rxBuffer + kStreamHeaderSize + connection.received),
            static_cast<int32_t>(connection.remaining), timeout);
        uint32_t const got = static_cast<uint32_t>(std::max(count, 0));
        connection.received += got;
        connection.remaining -= got;
        if (connection.remaining == 0) {
            uint32_t const length = connection.received;
            connection.headerReceived = false;
            connection.received = 0;
            Deliver(entry.first, connection.rxBuffer + kStreamHeaderSize, length);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------- UDP ------

TransportServerZaos::Entry& TransportServerZaos::AddUdpPeer(ZoSocket::tNetAddr const& peer) {
    if (connections.size() >= kMaxUdpPeers) {
        auto oldest = std::min_element(connections.begin(), connections.end(),
                                       [](Entry const& a, Entry const& b) {
                                           return a.second->lastActivity < b.second->lastActivity;
                                       });
        ClientConnectionHandle const handle = oldest->first;
        CloseConnection(handle);
    }
    auto connection = std::make_unique<tConnection>();
    connection->socket = std::make_unique<ZoSocket>();
    connection->socket->Bind(peer);  // never created: the bind fails but records the address
    ClientConnectionHandle handle;
    handle.connectionId = GetNextConnectionId();
    handle.connectionKind = CONNECTION_KIND_UDP_PEER;
    handle.connectionInfo = GetConnectionInfoString(configuration.socketType, peer);
    connections.emplace_back(std::move(handle), std::move(connection));
    return connections.back();
}

void TransportServerZaos::ForgetIdleUdpPeers() {
    Clock::time_point const now = Clock::now();
    if (now - lastIdleSweep < std::chrono::seconds(1) && udpPeerIdleTimeoutMs >= 1000) {
        return;
    }
    lastIdleSweep = now;
    auto const idle = std::chrono::milliseconds(udpPeerIdleTimeoutMs);
    for (size_t i = 0; i < connections.size();) {
        if (now - connections[i].second->lastActivity >= idle) {
            ClientConnectionHandle const handle = connections[i].first;
            CloseConnection(handle);
        } else {
            ++i;
        }
    }
}

void TransportServerZaos::ManageUdpInterface() {
    ForgetIdleUdpPeers();
    tConnection& listener = *listeningConnection;
    ZoSocket::tNetAddr peer{};
    int32_t const count = listener.socket->RecvFrom(
        peer, reinterpret_cast<char*>(listener.rxBuffer),
        static_cast<int32_t>(std::min(configuration.rxBufferSize, listener.rxCapacity)),
        static_cast<uint32_t>(configuration.recvTimeout));
    if (count <= 0) return;
    Entry* entry = FindExistingConnectionHandle(peer);
    if (entry == nullptr) entry = &AddUdpPeer(peer);
    entry->second->lastActivity = Clock::now();
    ClientConnectionHandle const handle = entry->first;  // the callback may change the table
    Deliver(handle, listener.rxBuffer, static_cast<uint32_t>(count));
}

// ------------------------------------------------------------------------------ sending ------

uint8_t* TransportServerZaos::GetTxBuffer(unsigned long* size) {
    tConnection& listener = *listeningConnection;
    if (configuration.socketType == ZoSocket::UDP) {
        *size = kMaxUdpFrame;
        return listener.txBuffer;
    }
    uint64_t const needed = uint64_t{*size} + kStreamHeaderSize;
    // Frames above the stream limit are never announced: a peer would have to close on them.
    if (*size <= TamrixTcpUtilities::kMaxFrameLength && txCapacity < needed) {
        listener.txBuffer =
            tcpUtilities.ResizeBuffer(listener.txBuffer, kStreamHeaderSize, needed, txCapacity);
        configuration.txBufferSize = std::max(configuration.txBufferSize, txCapacity);
    }
    if (needed <= txCapacity) {
        tcpUtilities.PrependHeader(listener.txBuffer, static_cast<unsigned int>(*size));
    }
    *size = txCapacity - kStreamHeaderSize;
    return listener.txBuffer + kStreamHeaderSize;
}

int TransportServerZaos::Send(ClientConnectionHandle const& handle, char* data, int length) {
    Entry* entry = FindById(handle.connectionId);
    if (entry == nullptr) return 0;
    if (length < 0) return 1;
    if (configuration.socketType == ZoSocket::UDP) {
        SendUdp(*entry->second, data, length);
        return 1;
    }
    uint8_t* unit = reinterpret_cast<uint8_t*>(data) - kStreamHeaderSize;
    // The header written by GetTxBuffer must announce exactly what goes out.
    tcpUtilities.PrependHeader(unit, static_cast<unsigned int>(length));
    tConnection& connection = *entry->second;
    if (!SendTcp(connection, unit, uint64_t(length) + kStreamHeaderSize)) {
        // Some of the unit is out: the rest of the stream would be misread. The next pass closes
        // the connection through CloseConnection (not from here: the router may be iterating).
        std::cout << "Send abandoned mid-frame, closing the connection: "
                  << entry->first.connectionInfo << std::endl;
        connection.socket->Disconnect();
    }
    return 1;
}

// Sends a whole stream unit without ever blocking; false when it was abandoned part-way.
bool TransportServerZaos::SendTcp(tConnection& connection, uint8_t* unit, uint64_t total) {
    ZoSocket& socket = *connection.socket;
    if (socket.m_State != ZoSocket::CONNECTED || socket.m_Socket < 0) return true;
    int const fd = static_cast<int>(socket.m_Socket);
    int const waitMs = static_cast<int>(std::max<uint64_t>(configuration.sendTimeout / 1000, 1));
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(kSendBudgetMs);
    uint64_t sent = 0;
    uint32_t idleWaits = 0;
    while (sent < total) {
        ssize_t const count = ::send(fd, unit + sent, total - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<uint64_t>(count);
            idleWaits = 0;
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            std::cout << "Error Sending: " << std::strerror(errno) << std::endl;
            return sent == 0;
        }
        if (++idleWaits > kMaxSendTimeouts || Clock::now() >= deadline) {
            std::cout << "Error Sending: peer does not read, frame abandoned" << std::endl;
            return sent == 0;
        }
        pollfd entry{fd, POLLOUT, 0};
        if (configuration.sendTimeout < 1000) {
            timespec const wait{0, static_cast<long>(configuration.sendTimeout * 1000)};
            ::ppoll(&entry, 1, &wait, nullptr);
        } else {
            ::poll(&entry, 1, waitMs);
        }
    }
    return true;
}

void TransportServerZaos::SendUdp(tConnection& peer, char* data, int length) {
    ZoSocket& socket = *listeningConnection->socket;
    uint32_t const timeout = static_cast<uint32_t>(configuration.sendTimeout);
    for (uint32_t attempt = 0; attempt <= kMaxSendTimeouts; ++attempt) {
        int32_t const result = socket.SendTo(peer.socket->m_Address, data, length, timeout);
        if (result == ZoSocket::kTimeoutResult) continue;
        if (result < 0) std::cout << "Error Sending: " << std::strerror(errno) << std::endl;
        return;
    }
}

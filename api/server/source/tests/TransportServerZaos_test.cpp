/*
 * Tests the socket transport end to end over loopback. A transport is built from a configuration
 * and limits, binds a free port, and is driven by Process or ProcessUntil passes. These passes
 * accept TCP clients, learn UDP peers by address and port, reassemble stream units into frames,
 * and hand each frame to the OnMessage callback with a handle naming its connection. Replies go
 * through GetTxBuffer and then Send, and each closed connection reaches the closed callback.
 * TransportServerTest owns one transport per test and records frames, senders and closed handles,
 * while EchoLoop runs a transport on its own thread.
 */
#include "api/server/source/TransportServerZaos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/tests/StreamTesting.h"
#include "schemas/Frame.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TransportServerZaos::tConfiguration Loopback(ZoSocket::eType type) {
    TransportServerZaos::tConfiguration config;
    config.socketType = type;
    config.port = 0;                       // any free port
    uint32_t const loopback = 0x7F000001;  // host order, copied as it stands
    std::memcpy(config.bindAddress, &loopback, 4);
    return config;
}

using StreamTesting::StreamHeader;
using StreamTesting::Unit;

// A raw loopback client socket.
struct Peer {
    // ::socket yields -1 on failure. close skips a negative descriptor and sets fd to -1, so
    // closing twice, or closing before the destructor runs, closes the socket only once.
    explicit Peer(int type) : fd(::socket(AF_INET, type, 0)) {}
    ~Peer() { close(); }
    bool connect(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // For a datagram socket this only fixes the destination: write sends to the transport, and
        // read takes datagrams from it alone.
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void write(std::string const& bytes) { StreamTesting::WriteAll(fd, bytes); }
    std::string read(size_t n) { return StreamTesting::ReadExactly(fd, n); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd;
};

// Opened sessions by connection id with their inactivity time-outs, as a router reports them.
struct Sessions : zoapi::ISessionQuery {
    // A connection id listed here holds an opened session with that inactivity time-out in ms. The
    // tests use 0 for a session without an inactivity time-out.
    std::map<uint32_t, uint32_t> timeoutsMs;
    std::optional<uint32_t> OpenedSessionTimeoutMs(uint32_t connectionId) const override {
        auto found = timeoutsMs.find(connectionId);
        if (found == timeoutsMs.end()) return std::nullopt;
        return found->second;
    }
};

// A frame as a peer sends it: a header and a payload.
std::string FrameBytes(std::string const& payload) {
    // A serialized Frame message with its header's frame_info set to 1. The UDP tests need a
    // parsable frame, because a datagram from an unknown peer that is no frame creates no peer.
    Tamrix::Api::Frame frame;
    frame.mutable_header()->set_frame_info(1);
    frame.set_payload(payload);
    return frame.SerializeAsString();
}

class TransportServerTest : public ::testing::Test {
protected:
    // The socket type argument overrides the one in `config`. Every frame, its sender's handle and
    // every closed handle are appended to the fixture's vectors in the order the callbacks run.
    void start(ZoSocket::eType type, TransportServerZaos::tConfiguration config,
               TransportServerZaos::tLimits const& limits = {}) {
        config.socketType = type;
        transport = std::make_unique<TransportServerZaos>(config, limits);
        // With an interval of 0, a pending client is taken on the next pass instead of after a
        // pause.
        transport->SetAcceptIntervalMs(0);
        transport->OnMessage(
            [this](ClientConnectionHandle const& handle, unsigned char* data, int length) {
                frames.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(length));
                senders.push_back(handle);
            });
        transport->RegisterOnConnectionClosedCallback(
            [this](ClientConnectionHandle handle) { closed.push_back(handle); });
        // Port 0 was requested, so the real port comes from the bound socket.
        port = transport->GetBoundPort();
        ASSERT_NE(port, 0);
    }
    void start(ZoSocket::eType type) { start(type, Loopback(type)); }
    void start(ZoSocket::eType type, TransportServerZaos::tLimits const& limits) {
        start(type, Loopback(type), limits);
    }

    // Runs passes until the condition holds (or `limit` passes).
    bool pump(std::function<bool()> const& condition,
              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // The condition is checked before each pass, so a condition that already holds costs no
        // pass. Returns false once `limit` has run out.
        auto const deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            transport->Process();
        }
        return true;
    }
    // A connected TCP client, accepted by the transport.
    std::unique_ptr<Peer> tcpClient() {
        auto peer = std::make_unique<Peer>(SOCK_STREAM);
        // The count is taken before connecting, so the wait is for this client's accept and not an
        // earlier one.
        size_t const before = transport->GetConnectionCount();
        EXPECT_TRUE(peer->connect(port));
        EXPECT_TRUE(pump([&] { return transport->GetConnectionCount() > before; }));
        return peer;
    }

    std::vector<std::string> frames;
    std::vector<ClientConnectionHandle> senders;
    std::vector<ClientConnectionHandle> closed;
    Sessions sessions;
    uint16_t port = 0;
    std::unique_ptr<TransportServerZaos> transport;  // last: its callbacks use the above
};

// Checks the default configuration and the connection text. The ipv4 field is read in host order,
// highest octet first, so 192 << 24 prints first. Any type that is neither TCP nor UDP prints as
// UNKNOWN.
TEST(TransportServerConfiguration, DefaultsAndTexts) {
    TransportServerZaos::tConfiguration const config;
    EXPECT_EQ(config.socketType, ZoSocket::UDP);
    EXPECT_EQ(config.port, 10000u);
    EXPECT_EQ(config.txBufferSize, 65507u);
    EXPECT_EQ(config.rxBufferSize, 65507u);
    EXPECT_EQ(config.recvTimeout, 50u);
    EXPECT_EQ(config.sendTimeout, 50u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(config.bindAddress), 4),
              std::string(4, '\0'));

    ZoSocket::tNetAddr address{};
    address.ipv4 = (192u << 24) | (168u << 16) | (1u << 8) | 10u;
    address.port = 123;
    EXPECT_EQ(TransportServerZaos::GetConnectionInfoString(ZoSocket::TCP, address),
              "type=TCP;ip=192.168.1.10;port=123");
    EXPECT_EQ(TransportServerZaos::GetConnectionInfoString(ZoSocket::UDP, address),
              "type=UDP;ip=192.168.1.10;port=123");
    EXPECT_EQ(
        TransportServerZaos::GetConnectionInfoString(static_cast<ZoSocket::eType>(7), address),
        "type=UNKNOWN;ip=192.168.1.10;port=123");
}

TEST(TransportServerConfiguration, StartsAndRefusesBadSockets) {
    // Stdout is captured while a UDP and a TCP transport are built and destroyed in turn. Only the
    // TCP line says "listening".
    testing::internal::CaptureStdout();
    { TransportServerZaos udp(Loopback(ZoSocket::UDP)); }
    { TransportServerZaos tcp(Loopback(ZoSocket::TCP)); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Starting UDP Server\nStarting TCP Server listening...\n");

    TransportServerZaos taken(Loopback(ZoSocket::TCP));
    auto config = Loopback(ZoSocket::TCP);
    config.port = taken.GetBoundPort();
    // A second TCP transport on the port a live one holds throws from its constructor.
    EXPECT_THROW(TransportServerZaos clash(config), std::runtime_error);
    // The constructor refuses a type value of 2 with this exact message.
    config = Loopback(static_cast<ZoSocket::eType>(2));
    try {
        TransportServerZaos bad(config);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Bad socket initialization");
    }
}

// A second device on a port in use fails to start, in both modes; the first keeps its peers
// (over UDP, the kernel would otherwise hand the newcomer the first one's datagrams).
TEST_F(TransportServerTest, ASecondTransportOnAPortInUseFailsAndTheFirstKeepsItsPeers) {
    // Each round builds a transport with start and ends it with reset, so the UDP and TCP rounds
    // never overlap.
    for (ZoSocket::eType const type : {ZoSocket::UDP, ZoSocket::TCP}) {
        frames.clear();
        start(type);
        auto config = Loopback(type);
        config.port = port;
        std::unique_ptr<TransportServerZaos> clash;  // alive while the peer sends, if it starts
        try {
            clash = std::make_unique<TransportServerZaos>(config);
            ADD_FAILURE() << "a second transport started on the port of type " << type;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Bad socket initialization");
        }

        Peer peer(type == ZoSocket::UDP ? SOCK_DGRAM : SOCK_STREAM);
        ASSERT_TRUE(peer.connect(port));
        for (int i = 0; i < 3; ++i) {
            std::string const frame = FrameBytes("request " + std::to_string(i));
            // UDP sends the bare frame as one datagram; TCP wraps it in a stream unit.
            peer.write(type == ZoSocket::UDP ? frame : StreamTesting::Unit(frame));
            // Each of the three frames must reach the first transport within a second of being
            // sent.
            ASSERT_TRUE(pump([&] { return frames.size() == size_t(i) + 1; }, milliseconds(1000)))
                << type;
        }
        transport.reset();
    }
}

// Exposes the protected connection counter, so the test can place it near the top of the 32-bit
// range.
struct CounterProbe : TransportServerZaos {
    CounterProbe() : TransportServerZaos(Loopback(ZoSocket::UDP)) {}
    using TransportServerZaos::connectionCounter;
};

TEST(TransportServerConfiguration, ConnectionIdsStartAtOneAndSkipZero) {
    CounterProbe transport;
    EXPECT_EQ(transport.GetNextConnectionId(), 1u);
    EXPECT_EQ(transport.GetNextConnectionId(), 2u);
    // With the counter at UINT32_MAX - 1, the next id is UINT32_MAX. The one after would be 0, so
    // it is skipped to 1.
    transport.connectionCounter = UINT32_MAX - 1;
    EXPECT_EQ(transport.GetNextConnectionId(), UINT32_MAX);
    EXPECT_EQ(transport.GetNextConnectionId(), 1u);
}

TEST_F(TransportServerTest, AcceptRoundsArePacedAndTakeEveryPendingClient) {
    // Times are taken before the listener exists and before the accepting pass, so that a
    // stall of the machine can only lengthen what is measured.
    auto const begun = Clock::now();
    start(ZoSocket::TCP);
    transport->SetAcceptIntervalMs(300);
    // Both clients connect before any pass, so both are pending together when the first accept
    // round runs.
    Peer first(SOCK_STREAM), second(SOCK_STREAM), third(SOCK_STREAM);
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(second.connect(port));
    // Runs passes until `count` connections are open; returns when the accepting pass began.
    auto const passesUntil = [&](size_t count) {
        auto const deadline = Clock::now() + std::chrono::seconds(5);
        // Ends as the start time of the last pass run, which is the pass in which the count was
        // reached.
        auto passBegan = Clock::now();
        while (transport->GetConnectionCount() < count && Clock::now() < deadline) {
            passBegan = Clock::now();
            transport->Process();
        }
        EXPECT_EQ(transport->GetConnectionCount(), count);
        return passBegan;
    };
    // The first round must take both clients; passesUntil fails its check if the count is not
    // reached within 5 s.
    auto const firstRound = passesUntil(2);              // both pending clients in one round
    EXPECT_GE(Clock::now() - begun, milliseconds(250));  // none in the first interval
    ASSERT_TRUE(third.connect(port));
    passesUntil(3);
    // The third client is taken no sooner than about one 300 ms interval after the round that took
    // the first two.
    EXPECT_GE(Clock::now() - firstRound, milliseconds(250));  // one round per interval
}

TEST_F(TransportServerTest, EveryPendingClientIsAcceptedUpToTheLimitAndTheRestClosedAtOnce) {
    TransportServerZaos::tLimits limits;
    limits.maxConnections = 3;
    start(ZoSocket::TCP, limits);
    std::vector<std::unique_ptr<Peer>> peers;
    // Five clients connect before any pass, two more than maxConnections allows.
    for (int i = 0; i < 5; ++i) {
        peers.push_back(std::make_unique<Peer>(SOCK_STREAM));
        ASSERT_TRUE(peers.back()->connect(port));
    }
    testing::internal::CaptureStdout();
    transport->Process();  // one pass takes them all
    std::string const output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(transport->GetConnectionCount(), 3u);
    // Reaching the limit prints a line naming the number of open connections.
    EXPECT_NE(output.find("3 connections open"), std::string::npos) << output;
    EXPECT_EQ(peers[3]->read(1), "");  // closed, not left waiting
    EXPECT_EQ(peers[4]->read(1), "");
    peers[0]->close();
    // The place frees up only after a pass notices the end of that peer's stream.
    ASSERT_TRUE(pump([&] { return transport->GetConnectionCount() == 2; }));
    auto late = tcpClient();  // a place became free
    EXPECT_EQ(transport->GetConnectionCount(), 3u);
}

TEST_F(TransportServerTest, HeaderInPiecesAndEveryCompleteFrameInOnePass) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    std::string const unit = Unit("frame one");
    // 5 bytes and then 7 more complete only the 12-byte header. The 20 passes after each write
    // show that nothing comes out until the payload arrives.
    client->write(unit.substr(0, 5));
    for (int i = 0; i < 20; ++i) transport->Process();
    client->write(unit.substr(5, 7));
    for (int i = 0; i < 20; ++i) transport->Process();
    EXPECT_TRUE(frames.empty());
    client->write(unit.substr(12));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    EXPECT_EQ(frames[0], "frame one");
    // The first accepted client gets id 1. Its info text ends with the client's own port, which
    // varies, so only the prefix is compared.
    EXPECT_EQ(senders[0].connectionId, 1u);
    EXPECT_EQ(senders[0].connectionKind,
              static_cast<uint32_t>(eConnectionKind::CONNECTION_KIND_TCP_CLIENT));
    EXPECT_EQ(senders[0].connectionInfo.rfind("type=TCP;ip=127.0.0.1;port=", 0), 0u);

    client->write(Unit("a") + Unit("b") + Unit("c"));  // all units come in one read
    ASSERT_TRUE(pump([&] { return frames.size() >= 2; }));
    // The wait stops at the first pass with at least two frames, so exactly four shows that all
    // three units came out in that same pass.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1], "a");
    EXPECT_EQ(frames[3], "c");
}

TEST_F(TransportServerTest, BadTokensAreSkippedTwelveBytesAtATime) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    // StreamHeader(3) announces 3 payload bytes that are never sent. Replacing its first byte
    // breaks the token.
    std::string bad = StreamHeader(3);
    bad[0] = 'X';
    testing::internal::CaptureStdout();
    client->write(bad + StreamHeader(0) + Unit("ok"));
    bool const delivered = pump([&] { return frames.size() == 1; });
    std::string const output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(frames[0], "ok");
    // The first line is for the bad token. The second is for StreamHeader(0), because a zero
    // length is refused the same way. The stream is then aligned again on Unit("ok").
    EXPECT_EQ(output, "Incorrect token, flushing buffer\nIncorrect token, flushing buffer\n");
}

TEST_F(TransportServerTest, LargeFramesGrowTheReceiveBufferAndItShrinksBack) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    std::string const big(300000, 'z');
    // The 600 kB are written from another thread: a blocking write would fill the socket buffers
    // and wait before any pass reads them.
    std::thread writer([&] { client->write(Unit(big) + Unit(big) + Unit("small")); });
    ASSERT_TRUE(pump([&] { return frames.size() == 3; }));
    writer.join();
    EXPECT_EQ(frames[0], big);
    EXPECT_EQ(frames[1], big);
    size_t capacity = 0, queued = 0;
    ASSERT_TRUE(transport->GetConnectionUsage(1, capacity, queued));
    // Once the large frames are out, the receive buffer is back at the default 65507-byte base.
    EXPECT_EQ(capacity, 65507u);
}

TEST_F(TransportServerTest, RequestsAboveTheMaximumCloseTheConnectionBeforeAnyAllocation) {
    auto config = Loopback(ZoSocket::TCP);
    config.rxBufferSize = 100;
    TransportServerZaos::tLimits limits;
    limits.maxRequestBytes = 1000;
    start(ZoSocket::TCP, config, limits);
    auto client = tcpClient();
    client->write(Unit(std::string(1000, 'm')));  // the largest allowed
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    size_t capacity = 0, queued = 0;
    ASSERT_TRUE(transport->GetConnectionUsage(1, capacity, queued));
    EXPECT_EQ(capacity, 100u);  // back to its base size

    testing::internal::CaptureStdout();
    // A header announcing 1001 bytes, one above maxRequestBytes, and no payload. It is refused on
    // the header alone.
    client->write(StreamHeader(1001));
    bool const gone = pump([&] { return closed.size() == 1; });
    std::string const output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gone);
    EXPECT_NE(output.find("frame of 1001 bytes, above the limit of 1000"), std::string::npos)
        << output;
    // An empty read means the transport closed the stream.
    EXPECT_EQ(client->read(1), "");
}

TEST_F(TransportServerTest, OverlongLengthClosesThatConnectionOnly) {
    start(ZoSocket::TCP);
    auto victim = tcpClient();
    auto attacker = tcpClient();
    // An announced length of 0xFFFFFFFF with the default limits. Only the connection that sent it,
    // id 2, is closed.
    attacker->write(StreamHeader(0xFFFFFFFFu) + "junk");
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0].connectionId, 2u);
    EXPECT_EQ(attacker->read(1), "");
    victim->write(Unit("still here"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    EXPECT_EQ(frames[0], "still here");
    EXPECT_EQ(transport->GetConnectionCount(), 1u);
}

TEST_F(TransportServerTest, DisconnectRunsTheClosedCallbackOnce) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    // Announces 10 bytes but sends only 4 and then closes, so the partial frame is never
    // delivered.
    client->write(StreamHeader(10) + "half");
    client->close();
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }));
    // Further passes must not report the same connection as closed again.
    for (int i = 0; i < 10; ++i) transport->Process();
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(transport->GetConnectionCount(), 0u);
}

TEST_F(TransportServerTest, DefaultClosedCallbackPrintsTheConnection) {
    start(ZoSocket::TCP);
    // Passes closed handles to the transport's own printing callback, whose output is checked
    // below.
    transport->RegisterOnConnectionClosedCallback(
        [this](ClientConnectionHandle handle) { transport->OnClosedConnectionCallback(handle); });
    auto client = tcpClient();
    client->close();
    testing::internal::CaptureStdout();
    pump([&] { return transport->GetConnectionCount() == 0; });
    std::string const output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.rfind("-- server connection closed callback --\nconnection id : type=TCP;"
                           "ip=127.0.0.1;port=",
                           0),
              0u);
    EXPECT_NE(output.find("\n-------------------------------------------\n"), std::string::npos);
}

TEST_F(TransportServerTest, TcpSendAndBufferGrowth) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    ClientConnectionHandle handle;
    handle.connectionId = 1;

    // 65495 is the 65507-byte base less the 12-byte header. Asking for one byte more grows the
    // buffer, yet each request is granted exactly the size asked for.
    unsigned long size = 65495;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    EXPECT_EQ(size, 65495u);
    size = 65496;
    buffer = transport->GetTxBuffer(&size);
    EXPECT_EQ(size, 65496u);
    std::string const frame(65496, 'q');
    std::memcpy(buffer, frame.data(), frame.size());
    // Send returns 1 for a known connection. The client then reads the frame behind a 12-byte
    // header.
    EXPECT_EQ(transport->Send(handle, reinterpret_cast<char*>(buffer), 65496), 1);
    EXPECT_EQ(client->read(12 + 65496), Unit(frame));

    handle.connectionId = 99;
    // No connection with id 99 exists, so Send returns 0.
    EXPECT_EQ(transport->Send(handle, reinterpret_cast<char*>(buffer), 10), 0);

    size = 16u * 1024u * 1024u + 1;  // never announced: a client would have to close on it
    transport->GetTxBuffer(&size);
    // GetTxBuffer writes back a smaller size than was asked for.
    EXPECT_LT(size, 16u * 1024u * 1024u + 1);
}

TEST_F(TransportServerTest, ClientThatStopsReadingCannotStallTheLoop) {
    TransportServerZaos::tLimits limits;
    limits.sendStallTimeoutMs = 6000;
    start(ZoSocket::TCP, limits);
    auto stalled = tcpClient();
    auto healthy = tcpClient();
    ClientConnectionHandle handle;
    handle.connectionId = 1;
    // 12 MiB that the first client never reads, far more than the socket buffers hold.
    unsigned long size = 12u * 1024u * 1024u;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    ASSERT_EQ(size, 12u * 1024u * 1024u);
    std::memset(buffer, 'x', size);
    auto const start = Clock::now();
    EXPECT_EQ(transport->Send(handle, reinterpret_cast<char*>(buffer), static_cast<int>(size)), 1);
    // Queued, not waited for: a send that waited for the reader would last its stall time-out.
    // (Copying 12 MiB took 2.9 s under ThreadSanitizer on a loaded machine.)
    EXPECT_LT(Clock::now() - start, milliseconds(3500));
    // Meanwhile others are served; the reader that makes no progress goes after its time-out
    // rather than carrying a cut frame.
    healthy->write(Unit("fine"));
    // The healthy client's frame is delivered while the 12 MiB still wait. Afterwards only
    // connection 1 is closed, no sooner than sendStallTimeoutMs after the send began.
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(closed[0].connectionId, 1u);
    EXPECT_GE(Clock::now() - start, milliseconds(limits.sendStallTimeoutMs));
}

TEST_F(TransportServerTest, DestructionClosesEveryConnection) {
    start(ZoSocket::TCP);
    auto a = tcpClient();
    auto b = tcpClient();
    auto c = tcpClient();
    // Destroying the transport reports each of the three connections to the closed callback and
    // closes their sockets.
    transport.reset();
    EXPECT_EQ(closed.size(), 3u);
    EXPECT_EQ(a->read(1), "");
}

TEST_F(TransportServerTest, UdpPeersByAddressAndPort) {
    auto config = Loopback(ZoSocket::UDP);
    config.rxBufferSize = 100;
    config.txBufferSize = 100;  // the shared buffer still holds what GetTxBuffer reports
    start(ZoSocket::UDP, config);
    Peer one(SOCK_DGRAM), two(SOCK_DGRAM);
    ASSERT_TRUE(one.connect(port));
    ASSERT_TRUE(two.connect(port));
    one.write(FrameBytes("first"));
    one.write(FrameBytes("second"));
    two.write(FrameBytes("hi"));
    // Cut to the receive buffer; a known peer's datagram goes on whether it parses or not.
    two.write(FrameBytes(std::string(150, 'L')));
    ASSERT_TRUE(pump([&] { return frames.size() == 4; }));
    EXPECT_EQ(frames[0], FrameBytes("first"));
    // Datagrams from the same address and port share one connection id; the other peer gets a
    // different one.
    EXPECT_EQ(senders[0].connectionId, senders[1].connectionId);
    EXPECT_NE(senders[0].connectionId, senders[2].connectionId);
    EXPECT_EQ(senders[2].connectionId, senders[3].connectionId);
    EXPECT_EQ(senders[0].connectionKind,
              static_cast<uint32_t>(eConnectionKind::CONNECTION_KIND_UDP_PEER));
    // The 150-byte payload's datagram is cut to the 100-byte receive buffer and still delivered.
    EXPECT_EQ(frames[3], FrameBytes(std::string(150, 'L')).substr(0, 100));

    unsigned long size = 10;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    // Asking for 10 bytes reports the full 65507 bytes of UDP room, not the configured 100.
    EXPECT_EQ(size, 65507u);
    std::memset(buffer, 'u', size);
    EXPECT_EQ(transport->Send(senders[0], reinterpret_cast<char*>(buffer), 65507), 1);
    EXPECT_EQ(one.read(65507), std::string(65507, 'u'));
}

TEST_F(TransportServerTest, IdleUdpPeersAreForgotten) {
    start(ZoSocket::UDP);
    // Peers unheard for 100 ms are forgotten, which shows up as a closed callback.
    transport->SetUdpPeerIdleTimeoutMs(100);
    Peer peer(SOCK_DGRAM);
    ASSERT_TRUE(peer.connect(port));
    peer.write(FrameBytes("hello"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    EXPECT_EQ(transport->GetConnectionCount(), 1u);
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0].connectionId, senders[0].connectionId);
    EXPECT_EQ(transport->GetConnectionCount(), 0u);
    peer.write(FrameBytes("again"));  // comes back as a new peer
    ASSERT_TRUE(pump([&] { return frames.size() == 2; }));
    EXPECT_NE(senders[1].connectionId, senders[0].connectionId);
}

TEST_F(TransportServerTest, AUdpPeerHoldingAnOpenedSessionLivesByItsSessionsInactivityTimeOut) {
    start(ZoSocket::UDP);
    transport->SetUdpPeerIdleTimeoutMs(100);
    // From here on, the transport asks `sessions` whether a peer holds an opened session.
    transport->SetSessionQuery(&sessions);
    Peer holder(SOCK_DGRAM), other(SOCK_DGRAM), noTimeOut(SOCK_DGRAM);
    ASSERT_TRUE(holder.connect(port));
    ASSERT_TRUE(other.connect(port));
    ASSERT_TRUE(noTimeOut.connect(port));
    holder.write(FrameBytes("open a session"));
    // The time the holder was last heard, from which its 3000 ms session time-out is measured.
    auto const lastHeard = Clock::now();
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    uint32_t const holderId = senders[0].connectionId;
    // Far beyond the others' idle time-out, so that a late pass still tells them apart.
    sessions.timeoutsMs[holderId] = 3000;
    noTimeOut.write(FrameBytes("open a session without inactivity time-out"));
    ASSERT_TRUE(pump([&] { return frames.size() == 2; }));
    // The second peer's session has a time-out of 0, so it is treated like a peer with no session.
    sessions.timeoutsMs[senders[1].connectionId] = 0;
    other.write(FrameBytes("no session"));
    ASSERT_TRUE(pump([&] { return frames.size() == 3; }));
    // The peers without session, or whose session has no time-out, go after the transport's
    // idle time-out; the holder stays until its session's time-out.
    ASSERT_TRUE(pump([&] { return closed.size() >= 2; }));
    // The wait stops at two or more closures, so exactly two shows the holder was not closed along
    // with them.
    ASSERT_EQ(closed.size(), 2u);
    for (auto const& gone : closed) EXPECT_NE(gone.connectionId, holderId);
    ASSERT_TRUE(pump([&] { return closed.size() == 3; }, std::chrono::seconds(10)));
    EXPECT_EQ(closed[2].connectionId, holderId);
    // The holder lived at least its session's time-out after it was last heard.
    EXPECT_GE(Clock::now() - lastHeard, milliseconds(3000));
}

TEST_F(TransportServerTest, FramesWithoutReceiverAreDropped) {
    start(ZoSocket::TCP);
    // With no receiver set, frames are discarded and the connection stays open.
    transport->OnMessage(nullptr);
    auto client = tcpClient();
    client->write(Unit("nobody listens"));
    for (int i = 0; i < 50; ++i) transport->Process();
    EXPECT_EQ(transport->GetConnectionCount(), 1u);
}

// A transport served by its own loop thread, echoing every frame to its sender.
class EchoLoop {
public:
    // Every frame is copied into the transmit buffer and sent back to its sender. A null closed
    // callback is registered here.
    explicit EchoLoop(TransportServerZaos::tLimits const& limits = {})
        : transport(Loopback(ZoSocket::TCP), limits) {
        transport.OnMessage(
            [this](ClientConnectionHandle const& handle, unsigned char* data, int length) {
                unsigned long size = static_cast<unsigned long>(length);
                uint8_t* buffer = transport.GetTxBuffer(&size);
                std::memcpy(buffer, data, static_cast<size_t>(length));
                transport.Send(handle, reinterpret_cast<char*>(buffer), length);
            });
        transport.RegisterOnConnectionClosedCallback(nullptr);
        port = transport.GetBoundPort();
        // The loop thread runs passes of up to 100 ms and publishes the connection count in an
        // atomic, so the test thread never calls the transport.
        loop = std::thread([this] {
            while (!stop) {
                transport.ProcessUntil(Clock::now() + milliseconds(100));
                connections = transport.GetConnectionCount();
            }
        });
    }
    ~EchoLoop() {
        stop = true;
        // Wake cuts the current ProcessUntil short, so the thread sees `stop` without waiting out
        // its 100 ms.
        transport.Wake();
        loop.join();
    }
    bool waitForConnections(size_t count) {
        auto const deadline = Clock::now() + std::chrono::seconds(5);
        while (connections < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return true;
    }

    TransportServerZaos transport;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::atomic<size_t> connections{0};
    std::thread loop;
};

// Median of `count` echo round trips of a small unit, in microseconds.
double MedianRoundTripUs(Peer& client, int count) {
    std::string const unit = Unit("round trip");
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        auto const start = Clock::now();
        client.write(unit);
        EXPECT_EQ(client.read(unit.size()), unit);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // The middle element of the sorted samples; for 300 samples that is index 150.
    return samples[samples.size() / 2];
}

TEST(TransportServerLoop, SilentConnectionsDoNotSlowAnotherClientDown) {
    EchoLoop echo;
    Peer client(SOCK_STREAM);
    ASSERT_TRUE(client.connect(echo.port));
    ASSERT_TRUE(echo.waitForConnections(1));
    // The warm-up samples are discarded; only the later medians are compared.
    MedianRoundTripUs(client, 50);  // warm-up
    double const alone = MedianRoundTripUs(client, 300);

    std::vector<std::unique_ptr<Peer>> silent;
    // 64 clients connect and never send, so each pass has 65 connections to handle.
    for (int i = 0; i < 64; ++i) {
        silent.push_back(std::make_unique<Peer>(SOCK_STREAM));
        ASSERT_TRUE(silent.back()->connect(echo.port));
    }
    ASSERT_TRUE(echo.waitForConnections(65));
    double const crowded = MedianRoundTripUs(client, 300);
    // A pass that visited every connection cost ~135 us per connection here (8.6 ms for 64).
    EXPECT_LT(crowded, 3 * alone + 1000) << "alone " << alone << " us, crowded " << crowded;
}

TEST(TransportServerLoop, AnIdleTransportSleepsUntilItsDeadlineOrAWakeUp) {
    TransportServerZaos transport(Loopback(ZoSocket::TCP));
    std::vector<std::unique_ptr<Peer>> silent;
    for (int i = 0; i < 3; ++i) {
        silent.push_back(std::make_unique<Peer>(SOCK_STREAM));
        ASSERT_TRUE(silent.back()->connect(transport.GetBoundPort()));
    }
    auto const deadline = Clock::now() + std::chrono::seconds(5);
    while (transport.GetConnectionCount() < 3 && Clock::now() < deadline) transport.Process();
    ASSERT_EQ(transport.GetConnectionCount(), 3u);

    // The thread's CPU time over the 300 ms call tells a blocking wait from a busy loop.
    timespec cpuBefore{}, cpuAfter{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuBefore);
    auto const start = Clock::now();
    transport.ProcessUntil(start + milliseconds(300));
    auto const slept = Clock::now() - start;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuAfter);
    double const cpuMs =
        (cpuAfter.tv_sec - cpuBefore.tv_sec) * 1e3 + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) / 1e6;
    // The call lasts until its deadline, because the three silent connections give it nothing to
    // do.
    EXPECT_GE(slept, milliseconds(290));
    EXPECT_LT(cpuMs, 50.0) << "the wait spun";

    std::thread waker([&] {
        std::this_thread::sleep_for(milliseconds(50));
        transport.Wake();
    });
    auto const woken = Clock::now();
    // The deadline is 10 s away, but Wake from the other thread after 50 ms ends the wait early.
    transport.ProcessUntil(woken + std::chrono::seconds(10));
    EXPECT_LT(Clock::now() - woken, std::chrono::seconds(5));
    waker.join();
}

// A pass's longest wait at its extremes: "for ever" (the largest values) sleeps until a wake-up
// or a peer instead of returning at once, and no value overflows the clock.
TEST(TransportServerLoop, APassWaitsAtMostItsReceiveTimeOutEvenAtItsLargest) {
    // Zero, very large values and the all-ones value of recvTimeout; the larger ones would
    // overflow if turned into a clock duration unchecked.
    for (uint64_t const recvTimeout : {uint64_t{0}, uint64_t{1} << 40, uint64_t{1} << 62,
                                       uint64_t{1} << 63, ~uint64_t{0}}) {
        SCOPED_TRACE(recvTimeout);
        TransportServerZaos::tConfiguration config = Loopback(ZoSocket::TCP);
        config.recvTimeout = recvTimeout;
        TransportServerZaos transport(config);
        std::thread waker([&] {
            std::this_thread::sleep_for(milliseconds(200));
            transport.Wake();
        });
        auto const began = Clock::now();
        transport.Process();
        auto const waited = Clock::now() - began;
        waker.join();
        // A zero time-out polls and returns at once. Every other value blocks until the waker's
        // wake-up at 200 ms.
        if (recvTimeout == 0) {
            EXPECT_LT(waited, milliseconds(150));
        } else {
            EXPECT_GE(waited, milliseconds(150)) << "returned at once: a loop on it spins";
        }
    }
}

TEST_F(TransportServerTest, ConnectionsThatOpenNoSessionInTimeAreClosed) {
    TransportServerZaos::tLimits limits;
    limits.sessionOpenTimeoutMs = 150;
    start(ZoSocket::TCP, limits);
    // Connection 1 is listed as holding a session. Connection 2 is not, so it is closed after 150
    // ms.
    sessions.timeoutsMs[1] = 60000;
    transport->SetSessionQuery(&sessions);
    auto const began = Clock::now();
    auto withSession = tcpClient();
    auto without = tcpClient();
    testing::internal::CaptureStdout();
    bool const gone = pump([&] { return closed.size() == 1; });
    std::string const output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gone);
    EXPECT_EQ(closed[0].connectionId, 2u);
    EXPECT_GE(Clock::now() - began, milliseconds(150));
    EXPECT_NE(output.find("No session opened in 150 ms"), std::string::npos) << output;
    // The connection without a session sees the end of its stream.
    EXPECT_EQ(without->read(1), "");
    withSession->write(Unit("kept"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
}

// A call that holds the loop past both time-outs (a slow handler) does not count against the
// other peers: what became ready meanwhile is served before they are judged. A client reading a
// long answer gets all of it, and one that asked for its session in time gets it.
TEST_F(TransportServerTest, PeersAreJudgedOnlyOnTimeTheLoopGaveThem) {
    TransportServerZaos::tLimits limits;
    limits.sendStallTimeoutMs = 500;
    limits.sessionOpenTimeoutMs = 500;
    // 32 MiB of queue, enough for three 8 MiB answers.
    limits.maxQueuedBytes = 32u << 20;
    start(ZoSocket::TCP, limits);
    transport->SetSessionQuery(&sessions);
    constexpr unsigned long kAnswer = 8u << 20;
    transport->OnMessage([&](ClientConnectionHandle const& handle, unsigned char* data,
                             int length) {
        std::string const frame(reinterpret_cast<char*>(data), static_cast<size_t>(length));
        // "open" marks the sender as holding a session without an inactivity time-out. "slow"
        // holds the loop for 1.5 s, three times each 500 ms time-out. "big" queues an 8 MiB
        // answer.
        if (frame == "open") sessions.timeoutsMs[handle.connectionId] = 0;
        if (frame == "slow") std::this_thread::sleep_for(milliseconds(1500));
        if (frame == "big") {
            unsigned long size = kAnswer;
            uint8_t* buffer = transport->GetTxBuffer(&size);
            ASSERT_EQ(size, kAnswer);
            std::memset(buffer, 'b', kAnswer);
            transport->Send(handle, reinterpret_cast<char*>(buffer), static_cast<int>(kAnswer));
        }
    });
    auto reader = tcpClient();  // 1
    reader->write(Unit("open") + Unit("big") + Unit("big") + Unit("big"));
    size_t capacity = 0, queued = 0;
    // Waits until more than two answers are queued for client 1, so most bytes are still waiting
    // when the loop is later held.
    ASSERT_TRUE(pump([&] {
        return transport->GetConnectionUsage(1, capacity, queued) && queued > 2 * kAnswer;
    }));
    // Connected once the answers are queued (which may take long on a loaded machine), so that
    // only the held loop stands between them and their session.
    auto late = tcpClient();    // 2: opens its session while the loop is held
    auto holder = tcpClient();  // 3: its call holds the loop

    size_t got = 0;
    // Reads three answers, each behind its 12-byte header, on another thread so that the passes
    // keep running.
    std::thread reading([&] { got = reader->read(3 * (12 + kAnswer)).size(); });
    std::thread opening([&] {
        std::this_thread::sleep_for(milliseconds(100));
        late->write(Unit("open"));
    });
    holder->write(Unit("open") + Unit("slow"));
    // Stops when any connection is closed, or when client 2 has opened its session and client 1's
    // queue is empty.
    bool const served = pump(
        [&] {
            return !closed.empty() ||
                   (sessions.timeoutsMs.count(2) == 1 &&
                    transport->GetConnectionUsage(1, capacity, queued) && queued == 0);
        },
        std::chrono::seconds(20));
    if (!served) ::shutdown(reader->fd, SHUT_RDWR);  // the reading thread ends, the test fails
    reading.join();
    opening.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(got, 3 * (12 + kAnswer));
    EXPECT_EQ(sessions.timeoutsMs.count(2), 1u);
    // Any closed connection means a peer was judged on time the held loop did not give it.
    for (ClientConnectionHandle const& gone : closed) ADD_FAILURE() << gone.connectionInfo;
}

TEST_F(TransportServerTest, APeerThatNeverReadsIsClosedWhileOthersAreServed) {
    TransportServerZaos::tLimits limits;
    // A 64 KiB queue limit, 32 KiB frames and a small receive buffer on the client make the queue
    // fill within a few frames.
    limits.maxQueuedBytes = 64 * 1024;
    limits.sendStallTimeoutMs = 60000;  // the queue limit, not the time-out, closes it here
    start(ZoSocket::TCP, limits);
    Peer stalled(SOCK_STREAM);
    int const small = 4096;
    ::setsockopt(stalled.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.connect(port));
    ASSERT_TRUE(pump([&] { return transport->GetConnectionCount() == 1; }));
    auto healthy = tcpClient();

    ClientConnectionHandle handle;
    handle.connectionId = 1;
    std::string const frame(32 * 1024, 'n');
    int sent = 0;
    for (; sent < 2000 && closed.empty(); ++sent) {
        unsigned long size = frame.size();
        uint8_t* buffer = transport->GetTxBuffer(&size);
        std::memcpy(buffer, frame.data(), frame.size());
        auto const start = Clock::now();
        transport->Send(handle, reinterpret_cast<char*>(buffer), static_cast<int>(frame.size()));
        EXPECT_LT(Clock::now() - start, milliseconds(100));  // never waits for the peer
        transport->Process();
        size_t capacity = 0, queued = 0;
        if (transport->GetConnectionUsage(1, capacity, queued)) {
            // The queue may exceed the limit by at most one frame and its header.
            EXPECT_LE(queued, limits.maxQueuedBytes + frame.size() + 12);
        }
    }
    ASSERT_EQ(closed.size(), 1u) << sent << " frames sent";
    EXPECT_EQ(closed[0].connectionId, 1u);
    healthy->write(Unit("served"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    EXPECT_EQ(frames[0], "served");
}

TEST_F(TransportServerTest, CloseWhenSentLetsTheLastFrameOut) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    ClientConnectionHandle handle;
    handle.connectionId = 1;
    std::string const frame(3 * 1024 * 1024, 'w');  // more than the socket takes at once
    unsigned long size = frame.size();
    uint8_t* buffer = transport->GetTxBuffer(&size);
    std::memcpy(buffer, frame.data(), frame.size());
    transport->Send(handle, reinterpret_cast<char*>(buffer), static_cast<int>(frame.size()));
    // Returns 1; the connection closes only after the queued 3 MiB frame is out.
    EXPECT_EQ(transport->CloseConnectionWhenSent(handle), 1);
    std::string received;
    // Asks for one byte more than the unit, so the read returns only once the stream ends.
    std::thread reader([&] { received = client->read(12 + frame.size() + 1); });
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }));
    reader.join();
    EXPECT_EQ(received, Unit(frame));  // all of it, then the end of the stream
}

// A client that shuts its sending side after its request still reads: the answer waiting for it
// goes out whole before the connection closes; one that does not read is closed after the stall
// time-out, as any peer that does not read.
TEST_F(TransportServerTest, AClientThatHalfClosesGetsItsWholeAnswerThenTheEnd) {
    start(ZoSocket::TCP);
    // Answered from the receive callback, as a router answers: far more than a socket takes.
    std::string const answer(8 * 1000 * 1000, 'a');
    transport->OnMessage([&](ClientConnectionHandle const& handle, unsigned char*, int) {
        unsigned long size = answer.size();
        uint8_t* buffer = transport->GetTxBuffer(&size);
        std::memcpy(buffer, answer.data(), answer.size());
        transport->Send(handle, reinterpret_cast<char*>(buffer), static_cast<int>(answer.size()));
    });
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "reads" : "does not read");
        // A reader keeps far from the stall time-out, even slowed down by a loaded machine.
        TransportServerZaos::tLimits limits;
        limits.sendStallTimeoutMs = reads ? 20000 : 500;
        // SetLimits changes the running transport's limits between the two rounds.
        transport->SetLimits(limits);
        closed.clear();
        auto client = tcpClient();
        client->write(Unit("request"));
        ASSERT_EQ(::shutdown(client->fd, SHUT_WR), 0);
        // The transport sees the end of the stream while most of the answer waits.
        pump([&] { return !closed.empty(); }, milliseconds(300));
        std::string received;
        std::thread reader;
        // Only the reading client takes the answer. The other leaves it queued until the 500 ms
        // stall time-out closes the connection.
        if (reads) reader = std::thread([&] { received = client->read(12 + answer.size() + 1); });
        ASSERT_TRUE(pump([&] { return closed.size() == 1; }, std::chrono::seconds(10)));
        if (reads) {
            reader.join();
            EXPECT_EQ(received.size(), 12 + answer.size());
            // The content is compared with == inside EXPECT_TRUE, so a failure does not print the
            // 8 MB strings.
            EXPECT_TRUE(received == Unit(answer));  // all of it, then the end of the stream
        }
    }
}

TEST_F(TransportServerTest, BufferSizesBelowAStreamHeaderAreRaised) {
    auto config = Loopback(ZoSocket::TCP);
    config.txBufferSize = 4;
    config.rxBufferSize = 0;
    start(ZoSocket::TCP, config);
    unsigned long size = 1;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    EXPECT_EQ(size, 1u);  // grown to the frame, not 4294967292 bytes of room
    auto client = tcpClient();
    ClientConnectionHandle handle;
    handle.connectionId = 1;
    size = 5;
    buffer = transport->GetTxBuffer(&size);
    ASSERT_GE(size, 5u);
    std::memcpy(buffer, "hello", 5);
    transport->Send(handle, reinterpret_cast<char*>(buffer), 5);
    // 17 bytes: the 12-byte header and "hello".
    EXPECT_EQ(client->read(17), Unit("hello"));
    client->write(Unit("back"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    EXPECT_EQ(frames[0], "back");
}

TEST_F(TransportServerTest, TheTransmitBufferShrinksAfterALargeFrame) {
    start(ZoSocket::TCP);
    unsigned long size = 1000000;
    transport->GetTxBuffer(&size);
    EXPECT_EQ(size, 1000000u);
    size = 100;
    transport->GetTxBuffer(&size);
    // After the 1 MB request, the room falls back to the 65507-byte base less the 12-byte header.
    EXPECT_EQ(size, 65507u - 12);
}

TEST_F(TransportServerTest, PeerLinesAreRateLimited) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    std::string bad = StreamHeader(3);
    bad[0] = 'X';
    std::string flood;
    // 50 bad headers in a row, which yield only 10 printed lines.
    for (int i = 0; i < 50; ++i) flood += bad;
    testing::internal::CaptureStdout();
    client->write(flood + Unit("ok"));
    bool const delivered = pump([&] { return frames.size() == 1; });
    std::string const output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(delivered);
    size_t lines = 0;
    for (size_t at = output.find("Incorrect token"); at != std::string::npos;
         at = output.find("Incorrect token", at + 1))
        ++lines;
    EXPECT_EQ(lines, 10u) << output;
}

TEST_F(TransportServerTest, UdpPeersAreMadeOnlyForFrames) {
    start(ZoSocket::UDP);
    Peer peer(SOCK_DGRAM);
    ASSERT_TRUE(peer.connect(port));
    testing::internal::CaptureStdout();
    // A datagram that is no frame, from an unknown address and port, creates no peer and reaches
    // no callback.
    peer.write("no frame");
    for (int i = 0; i < 20; ++i) transport->Process();
    std::string const output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(transport->GetConnectionCount(), 0u);
    EXPECT_NE(output.find("Dropped a datagram that is no frame"), std::string::npos);
    EXPECT_TRUE(frames.empty());
    peer.write(FrameBytes("hello"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    peer.write("no frame");  // a known peer's bytes go to the router, which reports them
    ASSERT_TRUE(pump([&] { return frames.size() == 2; }));
    EXPECT_EQ(transport->GetConnectionCount(), 1u);
}

TEST_F(TransportServerTest, AUdpFloodFromThousandsOfPortsLeavesASessionHolderServed) {
    TransportServerZaos::tLimits limits;
    limits.maxConnections = 32;
    // At most 8 peers per source address (every source here is loopback) and 32 connections in
    // all.
    limits.maxUdpPeersPerAddress = 8;
    start(ZoSocket::UDP, limits);
    transport->SetSessionQuery(&sessions);
    Peer holder(SOCK_DGRAM);
    ASSERT_TRUE(holder.connect(port));
    holder.write(FrameBytes("open"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    uint32_t const holderId = senders[0].connectionId;
    sessions.timeoutsMs[holderId] = 60000;

    std::string const datagram = FrameBytes("flood");
    for (int i = 0; i < 3000; ++i) {
        // Each Peer is a new socket, so each datagram comes from a new source port.
        Peer source(SOCK_DGRAM);  // a new port each time
        ASSERT_TRUE(source.connect(port));
        source.write(datagram);
        // A pass every 32 datagrams takes them in while the sending goes on.
        if (i % 32 == 0) transport->Process();
    }
    for (int i = 0; i < 50; ++i) transport->Process();
    // The per-address cap of 8 bounds the connections, and the session holder is among those kept,
    // as its reply below shows.
    EXPECT_LE(transport->GetConnectionCount(), 8u);

    size_t const before = frames.size();
    holder.write(FrameBytes("still here"));
    ASSERT_TRUE(pump([&] { return frames.size() > before; }));
    EXPECT_EQ(senders.back().connectionId, holderId);
    unsigned long size = 5;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    std::memcpy(buffer, "reply", 5);
    EXPECT_EQ(transport->Send(senders.back(), reinterpret_cast<char*>(buffer), 5), 1);
    EXPECT_EQ(holder.read(5), "reply");
}

// A peer that keeps the UDP socket full holds the time at which peers are judged back only for
// a while: the device's time-outs (stalled readers, sessions, bridged requests) still come.
TEST_F(TransportServerTest, AUdpFloodHoldsTheServedTimeBackOnlyForAWhile) {
    start(ZoSocket::UDP);
    // A router that takes a little time per frame: one peer sending without pause stays ahead.
    transport->OnMessage([](ClientConnectionHandle const&, unsigned char*, int) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    std::atomic<bool> flooding{true};
    std::thread flooder([&] {
        Peer source(SOCK_DGRAM);
        if (!source.connect(port)) return;
        std::string const datagram = FrameBytes("flood");
        while (flooding) source.write(datagram);
    });
    auto const start = Clock::now();
    Clock::duration lag{};
    while (Clock::now() - start < std::chrono::milliseconds(3000)) {
        transport->ProcessUntil(Clock::now() + std::chrono::milliseconds(10));
        // ServedUpTo is the time up to which peers have been judged; `lag` is how far it trails
        // the clock after the last pass.
        lag = Clock::now() - transport->ServedUpTo();
    }
    flooding = false;
    flooder.join();
    // After 3 s of sending without pause, the judged time trails the clock by less than 2 s.
    EXPECT_LT(lag, std::chrono::milliseconds(2000))
        << std::chrono::duration_cast<std::chrono::milliseconds>(lag).count() << " ms behind";
    // Once the flood ends, the time catches up with the clock.
    for (int i = 0;
         i < 200 && Clock::now() - transport->ServedUpTo() > std::chrono::milliseconds(100); ++i) {
        transport->ProcessUntil(Clock::now() + std::chrono::milliseconds(10));
    }
    EXPECT_LT(Clock::now() - transport->ServedUpTo(), std::chrono::milliseconds(100));
}

}  // namespace

#include "api/server/source/TransportServerZaos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

std::string StreamHeader(uint32_t length) {
    TamrixTcpUtilities utilities;
    unsigned char header[12];
    utilities.PrependHeader(header, length);
    return std::string(reinterpret_cast<char*>(header), 12);
}

std::string Unit(std::string const& frame) {
    return StreamHeader(static_cast<uint32_t>(frame.size())) + frame;
}

// A raw loopback client socket.
struct Peer {
    explicit Peer(int type) : fd(::socket(AF_INET, type, 0)) {}
    ~Peer() { close(); }
    bool connect(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void write(std::string const& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    std::string read(size_t n) {
        std::string bytes(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t const count = ::recv(fd, &bytes[got], n - got, 0);
            if (count <= 0) break;
            got += static_cast<size_t>(count);
        }
        bytes.resize(got);
        return bytes;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fd;
};

class TransportServerTest : public ::testing::Test {
protected:
    void start(ZoSocket::eType type, TransportServerZaos::tConfiguration config) {
        config.socketType = type;
        transport = std::make_unique<TransportServerZaos>(config);
        transport->SetAcceptIntervalMs(0);
        transport->OnMessage(
            [this](ClientConnectionHandle const& handle, unsigned char* data, int length) {
                frames.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(length));
                senders.push_back(handle);
            });
        transport->RegisterOnConnectionClosedCallback(
            [this](ClientConnectionHandle handle) { closed.push_back(handle); });
        port = transport->GetBoundPort();
        ASSERT_NE(port, 0);
    }
    void start(ZoSocket::eType type) { start(type, Loopback(type)); }

    // Runs passes until the condition holds (or 5 s pass).
    bool pump(std::function<bool()> const& condition) {
        auto const deadline = Clock::now() + std::chrono::seconds(5);
        while (!condition()) {
            if (Clock::now() > deadline) return false;
            transport->Process();
        }
        return true;
    }
    // A connected TCP client, accepted by the transport.
    std::unique_ptr<Peer> tcpClient() {
        auto peer = std::make_unique<Peer>(SOCK_STREAM);
        size_t const before = transport->GetConnectionCount();
        EXPECT_TRUE(peer->connect(port));
        EXPECT_TRUE(pump([&] { return transport->GetConnectionCount() > before; }));
        return peer;
    }

    std::vector<std::string> frames;
    std::vector<ClientConnectionHandle> senders;
    std::vector<ClientConnectionHandle> closed;
    uint16_t port = 0;
    std::unique_ptr<TransportServerZaos> transport;  // last: its callbacks use the above
};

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
    testing::internal::CaptureStdout();
    { TransportServerZaos udp(Loopback(ZoSocket::UDP)); }
    { TransportServerZaos tcp(Loopback(ZoSocket::TCP)); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Starting UDP Server\nStarting TCP Server listening...\n");

    TransportServerZaos taken(Loopback(ZoSocket::TCP));
    auto config = Loopback(ZoSocket::TCP);
    config.port = taken.GetBoundPort();
    EXPECT_THROW(TransportServerZaos clash(config), std::runtime_error);
    config = Loopback(static_cast<ZoSocket::eType>(2));
    try {
        TransportServerZaos bad(config);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Bad socket initialization");
    }
}

struct CounterProbe : TransportServerZaos {
    CounterProbe() : TransportServerZaos(Loopback(ZoSocket::UDP)) {}
    using TransportServerZaos::connectionCounter;
};

TEST(TransportServerConfiguration, ConnectionIdsStartAtOneAndSkipZero) {
    CounterProbe transport;
    EXPECT_EQ(transport.GetNextConnectionId(), 1u);
    EXPECT_EQ(transport.GetNextConnectionId(), 2u);
    transport.connectionCounter = UINT32_MAX - 1;
    EXPECT_EQ(transport.GetNextConnectionId(), UINT32_MAX);
    EXPECT_EQ(transport.GetNextConnectionId(), 1u);
}

TEST_F(TransportServerTest, AcceptsArePaced) {
    // Times are taken before the listener exists and before the accepting pass, so that a
    // stall of the machine can only lengthen what is measured.
    auto const begun = Clock::now();
    start(ZoSocket::TCP);
    transport->SetAcceptIntervalMs(300);
    Peer first(SOCK_STREAM), second(SOCK_STREAM);
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(second.connect(port));
    // Runs passes until `count` connections are open; returns when the accepting pass began.
    auto const passesUntil = [&](size_t count) {
        auto const deadline = Clock::now() + std::chrono::seconds(5);
        auto passBegan = Clock::now();
        while (transport->GetConnectionCount() < count && Clock::now() < deadline) {
            passBegan = Clock::now();
            transport->Process();
        }
        EXPECT_EQ(transport->GetConnectionCount(), count);
        return passBegan;
    };
    auto const firstAccept = passesUntil(1);
    EXPECT_GE(Clock::now() - begun, milliseconds(250));  // none in the first interval
    passesUntil(2);
    EXPECT_GE(Clock::now() - firstAccept, milliseconds(250));  // one per interval
}

TEST_F(TransportServerTest, HeaderInPiecesAndFramesOnePerPass) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    std::string const unit = Unit("frame one");
    client->write(unit.substr(0, 5));
    for (int i = 0; i < 20; ++i) transport->Process();
    client->write(unit.substr(5, 7));
    for (int i = 0; i < 20; ++i) transport->Process();
    EXPECT_TRUE(frames.empty());
    client->write(unit.substr(12));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    EXPECT_EQ(frames[0], "frame one");
    EXPECT_EQ(senders[0].connectionId, 1u);
    EXPECT_EQ(senders[0].connectionKind, CONNECTION_KIND_TCP_CLIENT);
    EXPECT_EQ(senders[0].connectionInfo.rfind("type=TCP;ip=127.0.0.1;port=", 0), 0u);

    client->write(Unit("a") + Unit("b"));  // both units come in one read
    ASSERT_TRUE(pump([&] { return frames.size() >= 2; }));
    EXPECT_EQ(frames.size(), 2u);
    transport->Process();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], "b");
}

TEST_F(TransportServerTest, BadTokensAreSkippedTwelveBytesAtATime) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    std::string bad = StreamHeader(3);
    bad[0] = 'X';
    testing::internal::CaptureStdout();
    client->write(bad + StreamHeader(0) + Unit("ok"));
    bool const delivered = pump([&] { return frames.size() == 1; });
    std::string const output = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(delivered);
    EXPECT_EQ(frames[0], "ok");
    EXPECT_EQ(output, "Incorrect token, flushing buffer\nIncorrect token, flushing buffer\n");
}

TEST_F(TransportServerTest, LargeFramesGrowTheReceiveBuffer) {
    start(ZoSocket::TCP);
    auto client = tcpClient();
    std::string const big(300000, 'z');
    std::thread writer([&] { client->write(Unit(big) + Unit(big)); });
    ASSERT_TRUE(pump([&] { return frames.size() == 2; }));
    writer.join();
    EXPECT_EQ(frames[0], big);
    EXPECT_EQ(frames[1], big);
}

TEST_F(TransportServerTest, OverlongLengthClosesThatConnectionOnly) {
    start(ZoSocket::TCP);
    auto victim = tcpClient();
    auto attacker = tcpClient();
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
    client->write(StreamHeader(10) + "half");
    client->close();
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }));
    for (int i = 0; i < 10; ++i) transport->Process();
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(transport->GetConnectionCount(), 0u);
}

TEST_F(TransportServerTest, DefaultClosedCallbackPrintsTheConnection) {
    start(ZoSocket::TCP);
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

    unsigned long size = 65495;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    EXPECT_EQ(size, 65495u);
    size = 65496;
    buffer = transport->GetTxBuffer(&size);
    EXPECT_EQ(size, 65496u);
    std::string const frame(65496, 'q');
    std::memcpy(buffer, frame.data(), frame.size());
    EXPECT_EQ(transport->Send(handle, reinterpret_cast<char*>(buffer), 65496), 1);
    EXPECT_EQ(client->read(12 + 65496), Unit(frame));

    handle.connectionId = 99;
    EXPECT_EQ(transport->Send(handle, reinterpret_cast<char*>(buffer), 10), 0);

    size = 16u * 1024u * 1024u + 1;  // never announced: a client would have to close on it
    transport->GetTxBuffer(&size);
    EXPECT_LT(size, 16u * 1024u * 1024u + 1);
}

TEST_F(TransportServerTest, ClientThatStopsReadingCannotStallTheLoop) {
    start(ZoSocket::TCP);
    auto stalled = tcpClient();
    auto healthy = tcpClient();
    ClientConnectionHandle handle;
    handle.connectionId = 1;
    unsigned long size = 12u * 1024u * 1024u;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    ASSERT_EQ(size, 12u * 1024u * 1024u);
    std::memset(buffer, 'x', size);
    auto const start = Clock::now();
    EXPECT_EQ(transport->Send(handle, reinterpret_cast<char*>(buffer), static_cast<int>(size)), 1);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    // Some of the unit went out: the connection goes rather than carrying a cut frame.
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0].connectionId, 1u);
    healthy->write(Unit("fine"));
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
}

TEST_F(TransportServerTest, DestructionClosesEveryConnection) {
    start(ZoSocket::TCP);
    auto a = tcpClient();
    auto b = tcpClient();
    auto c = tcpClient();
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
    one.write("first");
    one.write("second");
    two.write(std::string(150, 'L'));
    ASSERT_TRUE(pump([&] { return frames.size() == 3; }));
    EXPECT_EQ(frames[0], "first");
    EXPECT_EQ(senders[0].connectionId, senders[1].connectionId);
    EXPECT_NE(senders[0].connectionId, senders[2].connectionId);
    EXPECT_EQ(senders[0].connectionKind, CONNECTION_KIND_UDP_PEER);
    EXPECT_EQ(frames[2], std::string(100, 'L'));  // cut to the receive buffer

    unsigned long size = 10;
    uint8_t* buffer = transport->GetTxBuffer(&size);
    EXPECT_EQ(size, 65507u);
    std::memset(buffer, 'u', size);
    EXPECT_EQ(transport->Send(senders[0], reinterpret_cast<char*>(buffer), 65507), 1);
    EXPECT_EQ(one.read(65507), std::string(65507, 'u'));
}

TEST_F(TransportServerTest, IdleUdpPeersAreForgotten) {
    start(ZoSocket::UDP);
    transport->SetUdpPeerIdleTimeoutMs(100);
    Peer peer(SOCK_DGRAM);
    ASSERT_TRUE(peer.connect(port));
    peer.write("hello");
    ASSERT_TRUE(pump([&] { return frames.size() == 1; }));
    EXPECT_EQ(transport->GetConnectionCount(), 1u);
    ASSERT_TRUE(pump([&] { return closed.size() == 1; }));
    EXPECT_EQ(closed[0].connectionId, senders[0].connectionId);
    EXPECT_EQ(transport->GetConnectionCount(), 0u);
    peer.write("again");  // comes back as a new peer
    ASSERT_TRUE(pump([&] { return frames.size() == 2; }));
    EXPECT_NE(senders[1].connectionId, senders[0].connectionId);
}

TEST_F(TransportServerTest, FramesWithoutReceiverAreDropped) {
    start(ZoSocket::TCP);
    transport->OnMessage(nullptr);
    auto client = tcpClient();
    client->write(Unit("nobody listens"));
    for (int i = 0; i < 50; ++i) transport->Process();
    EXPECT_EQ(transport->GetConnectionCount(), 1u);
}

}  // namespace

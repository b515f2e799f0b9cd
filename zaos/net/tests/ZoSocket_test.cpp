#include "zaos/net/ZoSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zaos/net/ZoNetDriver.h"
#include "zaos/net/tests/TickSignal.h"
#include "zaos/os/ExtMain.h"
#include "zaos/os/ZoApp.h"
#include "zaos/os/tests/StartedProgram.h"
#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"

namespace {

using Addr = ZoSocket::tNetAddr;
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kWaitUs = 200000;        // generous per-call waits for loopback traffic

Addr MakeAddr(uint32_t ipv4, uint16_t port) {
    Addr address;
    std::memset(&address, 0, sizeof(address));
    address.ipv4 = ipv4;
    address.port = port;
    return address;
}

// The address the kernel gave a handle (tests bind to port 0 so parallel runs never clash).
Addr LocalAddr(int64_t handle) {
    sockaddr_in native;
    socklen_t length = sizeof(native);
    std::memset(&native, 0, sizeof(native));
    getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&native), &length);
    return MakeAddr(ntohl(native.sin_addr.s_addr), ntohs(native.sin_port));
}

uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - since)
                                     .count());
}

// A TCP listener on 127.0.0.1 with a kernel-chosen port.
struct Listener {
    ZoSocket socket;
    Addr address;
    Listener() {
        EXPECT_TRUE(socket.Create(ZoSocket::TCP, true, false, 0, 0, 4));
        EXPECT_TRUE(socket.Bind(MakeAddr(kLoopback, 0)));
        EXPECT_TRUE(socket.Listen(15));
        address = LocalAddr(socket.m_Socket);
    }
    // Accepts with interval 0 (no pacing) until a connection arrives or 2 s pass.
    std::unique_ptr<ZoSocket> Accept() {
        auto const start = std::chrono::steady_clock::now();
        while (ElapsedMs(start) < 2000) {
            if (ZoSocket* accepted = socket.AsyncAccept(0))
                return std::unique_ptr<ZoSocket>(accepted);
            usleep(200);  // polling loops leave the processor to other tests
        }
        return nullptr;
    }
};

// Steps AsyncConnect until it leaves the connecting state or 2 s pass.
ZoSocket::eConnectState ConnectSteps(ZoSocket& client, Addr const& to, int* steps = nullptr) {
    auto const start = std::chrono::steady_clock::now();
    ZoSocket::eConnectState state = client.AsyncConnect(to);
    int count = 1;
    while (state == ZoSocket::CONNECTING && ElapsedMs(start) < 2000) {
        usleep(200);
        state = client.AsyncConnect(to);
        ++count;
    }
    if (steps != nullptr) *steps = count;
    return state;
}

// A connected pair over loopback: client made by Create + AsyncConnect, server by AsyncAccept.
struct TcpPair {
    Listener listener;
    ZoSocket client;
    std::unique_ptr<ZoSocket> server;
    TcpPair() {
        EXPECT_TRUE(client.Create(ZoSocket::TCP, true, false, 0, 0, 4));
        EXPECT_EQ(ConnectSteps(client, listener.address), ZoSocket::CONNECTED);
        server = listener.Accept();
        EXPECT_NE(server, nullptr);
    }
};

std::string Received(ZoSocket& socket, int32_t size, uint32_t timeoutUs = kWaitUs) {
    std::vector<char> buffer(static_cast<size_t>(size));
    int32_t const count = socket.Recv(buffer.data(), size, timeoutUs);
    return std::string(buffer.data(), static_cast<size_t>(count > 0 ? count : 0));
}

// Sends `text` on `socket` after `delayUs`, from a thread of its own (the caller joins it).
std::thread SendLater(ZoSocket& socket, std::string text, useconds_t delayUs) {
    return std::thread([&socket, text, delayUs]() mutable {
        usleep(delayUs);
        socket.Send(&text[0], static_cast<int32_t>(text.size()), 0);
    });
}

// ---- class-wide helpers -------------------------------------------------------------------

TEST(ZoSocketText, Ip4FromStringParsesDottedDecimal) {
    struct Case {
        char const* text;
        uint32_t expected;
    } const cases[] = {
        {"192.168.1.20", 0xC0A80114},
        {"10.1", 0x0A010000},
        {"192", 0xC0000000},
        {"", 0},
        {"1..2", 0x01000200},
        {"255.255.255.255", 0xFFFFFFFF},
        {"256.1.1.1", 0},
        {"1.2.3.4.5", 0},
        {"1.2.3.x", 0},
        {"-1", 0},
        {"1.2.3.256", 0},
        {"0001.2.3.4", 0x01020304},
        // Fields whose digits would wrap a 32-bit value back into 0..255 are still refused.
        {"4294967297.1.1.1", 0},
        {"1.1.1.4294967552", 0},
        {"99999999999999999999", 0},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ZoSocket::Ip4FromString(zaos::string(c.text)), c.expected)
            << '"' << c.text << '"';
    }
}

TEST(ZoSocketText, IsIpChecksCharactersOnly) {
    EXPECT_TRUE(ZoSocket::IsIP(zaos::string("")));
    EXPECT_TRUE(ZoSocket::IsIP(zaos::string("1..2")));
    EXPECT_TRUE(ZoSocket::IsIP(zaos::string("999")));
    EXPECT_FALSE(ZoSocket::IsIP(zaos::string("10.0.0.1a")));
    EXPECT_TRUE(ZoSocket::ResolveHostName(zaos::string("localhost")) == "0.0.0.0");
    EXPECT_TRUE(ZoSocket::m_bInited);
    ZoSocket socket;
    EXPECT_TRUE(socket.LocalIp() == "127.0.0.1");
}

TEST(ZoSocketText, ByteOrderConversionsAlwaysSwap) {
    EXPECT_EQ(ZoSocket::Htonl(0x11223344ul), 0x44332211ul);
    EXPECT_EQ(ZoSocket::Ntohl(0xAA11223344ul), 0x44332211ul);  // low 32 bits only
    EXPECT_EQ(ZoSocket::Htons(0x1122), 0x2211);
    EXPECT_EQ(ZoSocket::Ntohs(0x1122), 0x2211);
    EXPECT_EQ(ZoSocket::Htonll(0x0102030405060708ull), 0x0807060504030201ull);
    ZoSocket::m_Endianness = 0;
    EXPECT_EQ(ZoSocket::Ntohll(0x0102030405060708ull), 0x0102030405060708ull);
    ZoSocket::m_Endianness = 1;
    EXPECT_EQ(ZoSocket::kTimeoutResult, 0x8000000);
    EXPECT_EQ(sizeof(ZoSocket::tNetAddr), 12u);
}

// ---- object without a handle --------------------------------------------------------------

TEST(ZoSocketState, FreshAndRefusedSocketsDoNothingExceptRecordTheBoundAddress) {
    ZoSocket socket;
    EXPECT_EQ(socket.m_Socket, -1);
    EXPECT_EQ(socket.m_State, ZoSocket::DISCONNECTED);
    EXPECT_EQ(socket.m_Type, ZoSocket::TCP);

    Addr address = MakeAddr(0x0A000001, 4242);
    address.mac[0] = 0x55;
    EXPECT_FALSE(socket.Bind(address));
    EXPECT_EQ(+socket.m_Address.ipv4, 0x0A000001u);
    EXPECT_EQ(+socket.m_Address.port, 4242);
    EXPECT_EQ(socket.m_Address.mac[0], 0);  // the mac is not copied

    char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(socket.Send(data, 4, 0), 0);
    EXPECT_EQ(socket.SendTo(address, data, 4, 0), 0);
    EXPECT_EQ(socket.Recv(data, 4, 0), 0);
    Addr from = MakeAddr(1, 1);
    EXPECT_EQ(socket.RecvFrom(from, data, 4, 0), 0);
    EXPECT_EQ(+from.ipv4, 1u);
    EXPECT_EQ(socket.AsyncAccept(0), nullptr);
    EXPECT_EQ(socket.AsyncConnect(address), ZoSocket::DISCONNECTED);

    EXPECT_FALSE(socket.Create(static_cast<ZoSocket::eType>(2), true, false, 0, 0, 4));
    EXPECT_EQ(socket.m_Socket, -1);
    EXPECT_EQ(socket.m_Type, 2);
}

TEST(ZoSocketState, UdpSocketRefusesConnectAndIgnoresListen) {
    ZoSocket udp;
    ASSERT_TRUE(udp.Create(ZoSocket::UDP, true, false, 0, 0, 4));
    EXPECT_TRUE(udp.Listen(15));
    EXPECT_EQ(udp.AsyncConnect(MakeAddr(kLoopback, 9)), ZoSocket::DISCONNECTED);
    EXPECT_FALSE(udp.Connect(MakeAddr(kLoopback, 9)));
    EXPECT_EQ(udp.m_State, ZoSocket::DISCONNECTED);
}

// The dead-peer bound is taken only within its range and on a TCP handle; the kernel's time-outs
// it sets give a silent peer up within the bound.
TEST(ZoSocketState, DeadPeerBoundIsSetOnlyWithinItsRange) {
    ZoSocket none;
    EXPECT_FALSE(none.SetDeadPeerBound(30));
    ZoSocket udp;
    ASSERT_TRUE(udp.Create(ZoSocket::UDP, true, false, 0, 0, 4));
    EXPECT_FALSE(udp.SetDeadPeerBound(30));
    struct Case {
        uint32_t seconds;
        bool taken;
    };
    for (Case const c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{30, true},
                         Case{ZoSocket::kMaxDeadPeerSeconds, true},
                         Case{ZoSocket::kMaxDeadPeerSeconds + 1, false}, Case{UINT32_MAX, false}}) {
        SCOPED_TRACE(c.seconds);
        ZoSocket tcp;
        ASSERT_TRUE(tcp.Create(ZoSocket::TCP, true, false, 0, 0, 4));
        EXPECT_EQ(tcp.SetDeadPeerBound(c.seconds), c.taken);
        int const fd = static_cast<int>(tcp.m_Socket);
        int keepAlive = 0, idle = 0, interval = 0;
        unsigned userTimeoutMs = 0;
        socklen_t length = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &length);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
        getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length);
        getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, &length);
        EXPECT_EQ(keepAlive != 0, c.taken);
        if (!c.taken) continue;
        // Given up once silent for the user time-out, noticed by a probe at most one interval on.
        EXPECT_GE(userTimeoutMs, 1000u);
        EXPECT_LE(userTimeoutMs / 1000 + static_cast<unsigned>(interval), c.seconds);
        EXPECT_LE(static_cast<unsigned>(idle + interval), c.seconds);
    }
}

// A started program inherits none of the framework's sockets.
TEST(ZoSocketState, StartedProgramsInheritNoSocket) {
    ZoSocket socket;
    ASSERT_TRUE(socket.Create(ZoSocket::TCP, false, false, 0, 0, 0));
    std::string const out = ::testing::TempDir() + "zosocket_seen_" + std::to_string(getpid());
    ListInheritedDescriptors({static_cast<int>(socket.m_Socket)}, out);
    EXPECT_EQ(access(out.c_str(), F_OK), 0);
    EXPECT_EQ(ReadFile(out), "");
    unlink(out.c_str());
}

// ---- TCP ----------------------------------------------------------------------------------

TEST(ZoSocketTcp, AcceptIsPacedAndRecordsThePeerInBothSockets) {
    auto const constructed = std::chrono::steady_clock::now();
    Listener listener;  // no attempt during the first 500 ms of its life
    ZoSocket first;
    ASSERT_TRUE(first.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    ASSERT_EQ(ConnectSteps(first, listener.address), ZoSocket::CONNECTED);
    std::unique_ptr<ZoSocket> accepted;
    // Taken just before the successful attempt's tick.
    auto attempt = std::chrono::steady_clock::now();
    accepted.reset(listener.socket.AsyncAccept(500));
    // Pending, but too early: refused, unless a stall of the machine outlasted the interval.
    if (ElapsedMs(constructed) < 499) {
        EXPECT_EQ(accepted, nullptr);
    }

    while (!accepted && ElapsedMs(constructed) < 3000) {
        attempt = std::chrono::steady_clock::now();
        accepted.reset(listener.socket.AsyncAccept(500));
        usleep(1000);
    }
    ASSERT_NE(accepted, nullptr);
    EXPECT_GE(ElapsedMs(constructed), 499u);  // ticks are whole milliseconds

    Addr const peer = LocalAddr(first.m_Socket);
    EXPECT_EQ(accepted->m_State, ZoSocket::CONNECTED);
    EXPECT_EQ(accepted->m_Type, ZoSocket::TCP);
    EXPECT_EQ(+accepted->m_Address.ipv4, kLoopback);
    EXPECT_EQ(+accepted->m_Address.port, peer.port);
    EXPECT_EQ(+listener.socket.m_Address.ipv4, kLoopback);
    EXPECT_EQ(+listener.socket.m_Address.port, peer.port);

    // The accept restarted the interval: a second pending client waits for it.
    ZoSocket second;
    ASSERT_TRUE(second.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    ASSERT_EQ(ConnectSteps(second, listener.address), ZoSocket::CONNECTED);
    std::unique_ptr<ZoSocket> next;
    while (!next && ElapsedMs(attempt) < 3000) {
        next.reset(listener.socket.AsyncAccept(500));
        usleep(1000);
    }
    ASSERT_NE(next, nullptr);
    EXPECT_GE(ElapsedMs(attempt), 499u);
    EXPECT_EQ(+next->m_Address.port, LocalAddr(second.m_Socket).port);
}

TEST(ZoSocketTcp, ExchangesBytesBothWays) {
    TcpPair pair;
    ASSERT_NE(pair.server, nullptr);
    char hello[] = "hello";
    EXPECT_EQ(pair.client.Send(hello, 5, 0), 5);
    EXPECT_EQ(Received(*pair.server, 64), "hello");

    char reply[] = "world!";
    EXPECT_EQ(pair.server->Send(reply, 6, kWaitUs), 6);
    EXPECT_EQ(Received(pair.client, 64), "world!");

    // The stream interface moves bytes the same way.
    uint8_t bytes[3] = {0x00, 0xFF, 0x7F};
    EXPECT_EQ(pair.client.TransmitBuffer(bytes, 3), 3);
    uint8_t in[8] = {};
    int32_t got = 0;
    auto const sent = std::chrono::steady_clock::now();
    while (got == 0 && ElapsedMs(sent) < 2000) got = pair.server->ReceiveBuffer(in, sizeof(in));
    ASSERT_EQ(got, 3);
    EXPECT_EQ(std::memcmp(in, bytes, 3), 0);

    // Nothing waiting: a receive gives 0 after its wait and the socket stays connected.
    EXPECT_EQ(pair.server->Recv(hello, 5, 1000), 0);
    EXPECT_EQ(pair.server->m_State, ZoSocket::CONNECTED);
    EXPECT_EQ(pair.server->TransmitBuffer(bytes, 0), 0);
}

TEST(ZoSocketTcp, PeerCloseIsSeenAsDisconnected) {
    TcpPair pair;
    ASSERT_NE(pair.server, nullptr);
    EXPECT_TRUE(pair.client.Disconnect());
    EXPECT_EQ(pair.client.m_Socket, -1);
    char buffer[16];
    EXPECT_EQ(pair.server->Recv(buffer, sizeof(buffer), kWaitUs), 0);
    EXPECT_EQ(pair.server->m_State, ZoSocket::DISCONNECTED);
    EXPECT_EQ(pair.server->m_Socket, -1);
    EXPECT_EQ(pair.server->Send(buffer, 4, 0), 0);
}

TEST(ZoSocketTcp, SendToAClosedPeerFailsWithoutEndingTheProcess) {
    TcpPair pair;
    ASSERT_NE(pair.server, nullptr);
    pair.server.reset();  // closes the accepted end
    char data[1024] = {};
    int32_t result = 1;
    // The first sends may still be taken; once the reset is back, sends fail with 0.
    for (int i = 0; i < 200 && result != 0; ++i)
        result = pair.client.Send(data, sizeof(data), kWaitUs);
    EXPECT_EQ(result, 0);
}

TEST(ZoSocketTcp, SendWaitThatTimesOutReturnsTheTimeoutValue) {
    TcpPair pair;
    ASSERT_NE(pair.server, nullptr);
    int const small = 4096;
    setsockopt(static_cast<int>(pair.client.m_Socket), SOL_SOCKET, SO_SNDBUF, &small,
               sizeof(small));
    setsockopt(static_cast<int>(pair.server->m_Socket), SOL_SOCKET, SO_RCVBUF, &small,
               sizeof(small));
    char chunk[512] = {};
    int32_t result = 0;
    long total = 0;
    // Nobody reads: the buffers fill up and the writability wait runs out.
    for (int i = 0; i < 100000; ++i) {
        result = pair.client.Send(chunk, sizeof(chunk), 2000);
        if (result == ZoSocket::kTimeoutResult) break;
        ASSERT_GT(result, 0);
        total += result;
    }
    EXPECT_EQ(result, 0x8000000);
    EXPECT_GT(total, 0);
}

// A peer that stops reading: transmits take what fits and then nothing, without blocking; a
// send with a time-out gives a partial count rather than blocking past its wait.
TEST(ZoSocketTcp, TransmitsToAStalledPeerNeverBlock) {
    TcpPair pair;
    ASSERT_NE(pair.server, nullptr);
    int const small = 4096;
    setsockopt(static_cast<int>(pair.server->m_Socket), SOL_SOCKET, SO_SNDBUF, &small,
               sizeof(small));
    setsockopt(static_cast<int>(pair.client.m_Socket), SOL_SOCKET, SO_RCVBUF, &small,
               sizeof(small));
    std::vector<uint8_t> block(1 << 20, 'x');
    int32_t const first = pair.server->Send(reinterpret_cast<char*>(block.data()), 1 << 20, 100000);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, 1 << 20);
    int32_t sent = 1;
    for (int i = 0; i < 1000 && sent > 0; ++i) {
        sent = pair.server->TransmitBuffer(block.data(), static_cast<uint32_t>(block.size()));
    }
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(pair.server->m_State, ZoSocket::CONNECTED);  // full is not gone
}

// Reads everything the peer sends until it closes (or 30 s pass); returns the byte count.
uint64_t DrainUntilClosed(ZoSocket& socket) {
    std::vector<char> buffer(1 << 20);
    uint64_t total = 0;
    auto const start = std::chrono::steady_clock::now();
    while (socket.m_State == ZoSocket::CONNECTED && ElapsedMs(start) < 30000) {
        int32_t const got =
            socket.Recv(buffer.data(), static_cast<int32_t>(buffer.size()), kWaitUs);
        total += static_cast<uint64_t>(got);
    }
    return total;
}

// A blocking send's count can equal the time-out value (2^27); it is still a count.
TEST(ZoSocketTcp, SendAllOfTheTimeoutValueInBytesSendsThemOnce) {
    TcpPair pair;
    ASSERT_NE(pair.server, nullptr);
    int32_t const length = ZoSocket::kTimeoutResult;
    // Fresh zero pages that nothing writes: filling 128 MiB would take longer than sending it.
    void* const image =
        mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(image, MAP_FAILED);
    uint64_t received = 0;
    std::thread reader([&] { received = DrainUntilClosed(*pair.server); });
    EXPECT_EQ(pair.client.SendAll(static_cast<char*>(image), length, 0, 2), length);
    pair.client.Disconnect();
    reader.join();
    munmap(image, static_cast<size_t>(length));
    EXPECT_EQ(received, static_cast<uint64_t>(length));
}

// A peer's urgent (out-of-band) byte is not data: waits to read or write go on past it.
struct UrgentPair : TcpPair {
    UrgentPair() {
        if (server == nullptr) return;
        char const mark = '!';
        EXPECT_EQ(send(static_cast<int>(server->m_Socket), &mark, 1, MSG_OOB), 1);
        pollfd seen = {static_cast<int>(client.m_Socket), POLLPRI, 0};
        EXPECT_EQ(poll(&seen, 1, 2000), 1);  // it has arrived
    }
};

TEST(ZoSocketTcp, AnUrgentByteEndsNoWait) {
    {
        UrgentPair pair;
        ASSERT_NE(pair.server, nullptr);
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(Received(pair.client, 64, 300000), "");
        EXPECT_GE(ElapsedMs(start), 250u);  // the whole time-out, not a spin
        EXPECT_EQ(pair.client.m_State, ZoSocket::CONNECTED);
    }
    {
        UrgentPair pair;
        ASSERT_NE(pair.server, nullptr);
        std::thread late = SendLater(*pair.server, "hello", 300000);
        EXPECT_EQ(Received(pair.client, 64, 2000000), "hello");
        late.join();
    }
    {
        // A peer that stopped reading: the buffers fill and the wait runs out.
        UrgentPair pair;
        ASSERT_NE(pair.server, nullptr);
        std::vector<char> block(1 << 16, 'x');
        int32_t result = 1;
        for (int i = 0; i < 10000 && result > 0 && result != ZoSocket::kTimeoutResult; ++i)
            result = pair.client.Send(block.data(), static_cast<int32_t>(block.size()), 300000);
        EXPECT_EQ(result, ZoSocket::kTimeoutResult);
    }
    {
        // A slow peer that keeps reading: every byte goes, none is reported failed.
        UrgentPair pair;
        ASSERT_NE(pair.server, nullptr);
        int const small = 16384;  // small buffers, so that the sender waits between reads
        setsockopt(static_cast<int>(pair.client.m_Socket), SOL_SOCKET, SO_SNDBUF, &small,
                   sizeof(small));
        setsockopt(static_cast<int>(pair.server->m_Socket), SOL_SOCKET, SO_RCVBUF, &small,
                   sizeof(small));
        int32_t const length = 1 << 20;
        std::vector<char> data(static_cast<size_t>(length), 's');
        uint64_t received = 0;
        std::thread reader([&] {
            std::vector<char> buffer(1 << 16);
            auto const start = std::chrono::steady_clock::now();
            while (received < static_cast<uint64_t>(length) && ElapsedMs(start) < 10000) {
                usleep(2000);
                received += static_cast<uint64_t>(
                    pair.server->Recv(buffer.data(), static_cast<int32_t>(buffer.size()), kWaitUs));
            }
        });
        EXPECT_EQ(pair.client.SendAll(data.data(), length, 100000, 2), length);
        reader.join();
        EXPECT_EQ(received, static_cast<uint64_t>(length));
    }
}

// ---- signals ------------------------------------------------------------------------------

// A peer reading 32 KiB every 5 ms through small buffers, so that a sender waits between reads
// (on its own thread, which never takes the tick). It stops once `expected` bytes came, or once
// the sender is done and nothing more comes.
std::thread SlowReader(ZoSocket& socket, uint64_t expected, std::atomic<bool> const& senderDone,
                       uint64_t& received) {
    return std::thread([&socket, expected, &senderDone, &received] {
        std::vector<char> buffer(32 * 1024);
        auto const start = std::chrono::steady_clock::now();
        while (received < expected && ElapsedMs(start) < 20000) {
            usleep(5000);
            bool const last = senderDone.load();
            int32_t const got =
                socket.Recv(buffer.data(), static_cast<int32_t>(buffer.size()), kWaitUs);
            received += static_cast<uint64_t>(got);
            if (last && got == 0) break;
        }
    });
}

// A device program's 1 ms tick interrupts the sender's waits and sends again and again: every
// byte goes and the count is whole, with the handler restarting system calls or not, whether
// the sends wait for room (with retries) or block.
TEST(ZoSocketSignals, SendAllToASlowReaderSendsEveryByte) {
    struct Case {
        char const* name;
        int flags;  // of the tick's handler
        uint32_t timeoutUs;
        int retries;
    };
    Case const cases[] = {{"waits, restarting handler", SA_RESTART, 500000, 3},
                          {"waits, plain handler", 0, 500000, 3},
                          {"blocking, plain handler", 0, 0, 0}};
    int32_t const length = 2 << 20;
    std::vector<char> data(static_cast<size_t>(length), 's');
    for (Case const& c : cases) {
        TcpPair pair;
        ASSERT_NE(pair.server, nullptr);
        int const small = 32 * 1024;
        setsockopt(static_cast<int>(pair.client.m_Socket), SOL_SOCKET, SO_SNDBUF, &small,
                   sizeof(small));
        setsockopt(static_cast<int>(pair.server->m_Socket), SOL_SOCKET, SO_RCVBUF, &small,
                   sizeof(small));
        uint64_t received = 0;
        std::atomic<bool> done{false};
        std::thread reader = SlowReader(*pair.server, static_cast<uint64_t>(length), done, received);
        int32_t sent = 0;
        {
            TickSignal tick(c.flags);
            ASSERT_TRUE(tick.Armed());
            sent = pair.client.SendAll(data.data(), length, c.timeoutUs, c.retries);
            done.store(true);
            EXPECT_GT(TickSignal::Ticks(), 10) << c.name;  // the slow reader took that long
        }
        reader.join();
        EXPECT_EQ(sent, length) << c.name;
        EXPECT_EQ(received, static_cast<uint64_t>(length)) << c.name;
        EXPECT_EQ(pair.client.m_State, ZoSocket::CONNECTED) << c.name;
    }
}

// Under the same tick a receive waits its whole time-out, or until the data comes.
TEST(ZoSocketSignals, ReceivesWaitTheirWholeTimeout) {
    for (int const flags : {SA_RESTART, 0}) {
        {
            TcpPair pair;
            ASSERT_NE(pair.server, nullptr);
            TickSignal tick(flags);
            auto const start = std::chrono::steady_clock::now();
            EXPECT_EQ(Received(pair.client, 64, 200000), "") << flags;
            EXPECT_GE(ElapsedMs(start), 190u) << flags;
            EXPECT_EQ(pair.client.m_State, ZoSocket::CONNECTED) << flags;
        }
        {
            TcpPair pair;
            ASSERT_NE(pair.server, nullptr);
            std::thread late = SendLater(*pair.server, "late", 100000);
            {
                TickSignal tick(flags);
                EXPECT_EQ(Received(pair.client, 64, 2000000), "late") << flags;
            }
            late.join();
        }
        {
            ZoSocket udp;
            ASSERT_TRUE(udp.Create(ZoSocket::UDP, false, false, 0, 0, 0));
            ASSERT_TRUE(udp.Bind(MakeAddr(kLoopback, 0)));
            TickSignal tick(flags);
            Addr from = MakeAddr(0, 0);
            char buffer[64];
            auto const start = std::chrono::steady_clock::now();
            EXPECT_EQ(udp.RecvFrom(from, buffer, sizeof buffer, 200000), 0) << flags;
            EXPECT_GE(ElapsedMs(start), 190u) << flags;
        }
    }
}

// A blocking connect whose handshake takes a while: the listener's queue is full, so the first
// handshake packet goes unanswered and is sent again about a second later, once another thread
// (which never takes the tick) has made room. The tick's handler ends the call, not the connect.
TEST(ZoSocketSignals, BlockingConnectWaitsForTheHandshake) {
    ZoSocket listener;
    ASSERT_TRUE(listener.Create(ZoSocket::TCP, true, false, 0, 0, 0));
    ASSERT_TRUE(listener.Bind(MakeAddr(kLoopback, 0)));
    ASSERT_TRUE(listener.Listen(0));
    Addr const address = LocalAddr(listener.m_Socket);
    ZoSocket first;  // fills the listener's queue
    ASSERT_TRUE(first.Create(ZoSocket::TCP, true, false, 0, 0, 0));
    ASSERT_TRUE(first.Connect(address));
    std::thread room([&] {
        usleep(200000);
        int const accepted = accept(static_cast<int>(listener.m_Socket), nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        close(accepted);
    });
    ZoSocket client;
    ASSERT_TRUE(client.Create(ZoSocket::TCP, true, false, 0, 0, 0));
    {
        TickSignal tick(0);
        auto const start = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.Connect(address));
        EXPECT_GE(ElapsedMs(start), 150u);  // the handshake was held up: the tick interrupted it
    }
    EXPECT_EQ(client.m_State, ZoSocket::CONNECTED);
    room.join();
}

// A device program under ExtMain whose step blocks in a socket call gets SIGTERM: the call ends
// at once, the step completes and Exit runs, whether the step receives with no time-out, sends
// to a peer that reads nothing, or connects to a listener that answers no handshake. Before, a
// 1 ms tick of another handler ends none of those waits (a receive waits its whole time-out).
TEST(ZoSocketSignals, AStopSignalEndsAStepBlockedInASocketCall) {
    enum class Blocked { kReceive, kSend, kConnect };
    struct Case {
        char const* name;
        Blocked blocked;
    } const cases[] = {{"receive", Blocked::kReceive},
                       {"send", Blocked::kSend},
                       {"connect", Blocked::kConnect}};
    for (Case const& c : cases) {
        auto const start = std::chrono::steady_clock::now();
        ChildResult result = RunInChild(
            [&](int fd) {
                struct BlockedApp : ZoApp {
                    int fd = -1, exits = 0, steps = 0;
                    Blocked blocked = Blocked::kReceive;
                    std::string report;
                    bool Init(int, char**) override { return true; }
                    void Exit() override { ++exits; }
                    bool Process() override {
                        // Later steps only wait for the stop to be seen (ThreadSanitizer may hand
                        // the handler over after the interrupted call returned).
                        if (++steps > 1) {
                            usleep(1000);
                            return true;
                        }
                        ZoSocket udp;
                        udp.Create(ZoSocket::UDP, false, false, 0, 0, 0);
                        udp.Bind(MakeAddr(kLoopback, 0));
                        Addr from = MakeAddr(0, 0);
                        char buffer[64];
                        {
                            TickSignal tick(0);
                            auto const start = std::chrono::steady_clock::now();
                            udp.RecvFrom(from, buffer, sizeof buffer, 100000);
                            report = ElapsedMs(start) >= 90 ? "tick ended nothing" : "tick ended";
                        }
                        if (blocked == Blocked::kReceive) {
                            ChildWrite(fd, "ready\n");
                            udp.RecvFrom(from, buffer, sizeof buffer, ZoNetDriver::kForever);
                        } else if (blocked == Blocked::kSend) {
                            TcpPair pair;
                            std::vector<char> data(1 << 20, 's');
                            // Buffers full first: the blocking send moves no byte before the
                            // signal (one that moved some returns their count anyway).
                            auto* bytes = reinterpret_cast<uint8_t*>(data.data());
                            for (int i = 0; i < 3; ++i) {  // the buffers may grow meanwhile
                                while (pair.client.TransmitBuffer(bytes, 1 << 20) > 0) {
                                }
                                usleep(20000);
                            }
                            ChildWrite(fd, "ready\n");
                            pair.client.Send(data.data(), static_cast<int32_t>(data.size()), 0);
                        } else {
                            Listener full;
                            full.socket.Listen(0);
                            ZoSocket first;  // fills the listener's queue
                            first.Create(ZoSocket::TCP, true, false, 0, 0, 0);
                            first.Connect(full.address);
                            ZoSocket client;
                            client.Create(ZoSocket::TCP, true, false, 0, 0, 0);
                            ChildWrite(fd, "ready\n");
                            client.Connect(full.address);
                        }
                        return true;
                    }
                } app;
                app.fd = fd;
                app.blocked = c.blocked;
                ExtMain(&app, 0, nullptr);
                ChildWrite(fd, app.report + " exit=" + std::to_string(app.exits));
            },
            [](pid_t child, int fd, std::string& output) {
                EXPECT_TRUE(ReadUntil(fd, output, "ready\n"));
                usleep(100000);  // the step is blocked by now
                kill(child, SIGTERM);
                // A step that goes on blocking is killed after 5 s (ThreadSanitizer may keep a
                // signal for a forked child's thread: it is asked again meanwhile).
                pollfd answer{fd, POLLIN, 0};
                for (int i = 0; i < 25 && poll(&answer, 1, 200) == 0; ++i) {
#if defined(__SANITIZE_THREAD__)
                    kill(child, SIGTERM);
#endif
                }
                if (poll(&answer, 1, 0) == 0) kill(child, SIGKILL);
            });
        EXPECT_TRUE(result.ExitedCleanly()) << c.name << " status " << result.status;
        EXPECT_EQ(result.output, "ready\ntick ended nothing exit=1") << c.name;
        EXPECT_LT(ElapsedMs(start), 20000u) << c.name;
    }
}

// Waits of 2^31 us and more used to turn negative and fail at once.
TEST(ZoSocketTcp, LongestWaitsWaitForTheData) {
    for (uint32_t timeoutUs : {0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        TcpPair pair;
        ASSERT_NE(pair.server, nullptr);
        std::thread late = SendLater(*pair.server, "late", 50000);
        EXPECT_EQ(Received(pair.client, 4, timeoutUs), "late") << timeoutUs;
        late.join();
    }
}

TEST(ZoSocketTcp, AsyncConnectStepsToConnectedAndStaysThere) {
    Listener listener;
    ZoSocket client;
    ASSERT_TRUE(client.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    EXPECT_EQ(client.AsyncConnect(listener.address), ZoSocket::CONNECTING);
    EXPECT_EQ(+client.m_RemoteAddress.port, listener.address.port);
    int steps = 0;
    EXPECT_EQ(ConnectSteps(client, listener.address, &steps), ZoSocket::CONNECTED);
    EXPECT_EQ(client.AsyncConnect(MakeAddr(kLoopback, 1)), ZoSocket::CONNECTED);  // not compared

    // Once connected, the handle is back in blocking mode.
    EXPECT_EQ(fcntl(static_cast<int>(client.m_Socket), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ZoSocketTcp, AsyncConnectToAClosedPortFails) {
    // A port that was just in use and is now closed.
    uint16_t port = 0;
    {
        Listener gone;
        port = gone.address.port;
    }
    ZoSocket client;
    ASSERT_TRUE(client.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    bool everConnected = false;
    ZoSocket::eConnectState state = ZoSocket::CONNECTING;
    for (int i = 0; i < 1000 && state == ZoSocket::CONNECTING; ++i) {
        state = client.AsyncConnect(MakeAddr(kLoopback, port));
        everConnected = everConnected || state == ZoSocket::CONNECTED;
        usleep(100);
    }
    EXPECT_FALSE(everConnected);
    EXPECT_EQ(state, ZoSocket::DISCONNECTED);
    char data[1] = {0};
    EXPECT_EQ(client.Send(data, 1, 0), 0);
}

// A listener whose accept queue is full: it drops further handshakes, which then go unanswered
// until the kernel's connect time-out (minutes).
struct FullListener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> fillers;
    Addr address;
    FullListener() {
        sockaddr_in native;
        std::memset(&native, 0, sizeof(native));
        native.sin_family = AF_INET;
        native.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&native), sizeof(native)), 0);
        EXPECT_EQ(listen(fd, 0), 0);
        socklen_t length = sizeof(native);
        getsockname(fd, reinterpret_cast<sockaddr*>(&native), &length);
        address = MakeAddr(kLoopback, ntohs(native.sin_port));
        for (int i = 0; i < 4; ++i) {
            int const filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&native), sizeof(native));
            fillers.push_back(filler);
        }
        usleep(50000);
    }
    ~FullListener() {
        for (int filler : fillers) close(filler);
        close(fd);
    }
};

TEST(ZoSocketTcp, AsyncConnectDoesNotWaitForAnUnansweredHandshake) {
    FullListener full;
    ZoSocket client;
    ASSERT_TRUE(client.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    auto const start = std::chrono::steady_clock::now();
    ZoSocket::eConnectState state = client.AsyncConnect(full.address);
    for (int i = 0; i < 10; ++i) state = client.AsyncConnect(full.address);
    EXPECT_LT(ElapsedMs(start), 5000u);  // a blocking connect would sit here for minutes
    EXPECT_NE(state, ZoSocket::CONNECTED);
    client.Destroy();
}

// The peer a handle is connected to, or port 0 when it is not connected.
Addr PeerAddr(int64_t handle) {
    sockaddr_in native;
    socklen_t length = sizeof(native);
    std::memset(&native, 0, sizeof(native));
    if (getpeername(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&native), &length) != 0)
        return MakeAddr(0, 0);
    return MakeAddr(ntohl(native.sin_addr.s_addr), ntohs(native.sin_port));
}

// A client whose handshake goes unanswered moves on to another address at once, on a fresh
// handle with the same options, and what it reports is what its handle is.
TEST(ZoSocketTcp, AsyncConnectLeavesAnUnansweredHandshakeForAnotherAddress) {
    FullListener full;
    Listener other;
    ZoSocket client;
    ASSERT_TRUE(client.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(client.AsyncConnect(full.address), ZoSocket::CONNECTING);

    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectSteps(client, other.address), ZoSocket::CONNECTED);
    EXPECT_LT(ElapsedMs(start), 1000u);  // a loopback handshake, not the old one's time-out
    EXPECT_EQ(+client.m_RemoteAddress.port, other.address.port);
    EXPECT_EQ(+PeerAddr(client.m_Socket).port, other.address.port);
    std::unique_ptr<ZoSocket> accepted = other.Accept();
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(+accepted->m_Address.port, LocalAddr(client.m_Socket).port);
    int noDelay = 0;
    socklen_t length = sizeof(noDelay);
    getsockopt(static_cast<int>(client.m_Socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_NE(noDelay, 0);

    char hello[] = "hello";
    EXPECT_EQ(client.Send(hello, 5, kWaitUs), 5);
    EXPECT_EQ(Received(*accepted, 64), "hello");
}

// A client whose connect attempt has ended in failure, and a live listener to try next. Every
// next attempt, whichever call makes it, starts afresh and reaches the live peer.
struct ConnectAfterFailure : ::testing::Test {
    Listener live;
    ZoSocket client;

    void SetUp() override { ASSERT_TRUE(client.Create(ZoSocket::TCP, true, false, 0, 0, 4)); }

    // Refused: nothing listens on the port (it was just in use). Returns the port.
    uint16_t Refuse() {
        uint16_t port = 0;
        {
            Listener gone;
            port = gone.address.port;
        }
        EXPECT_EQ(ConnectSteps(client, MakeAddr(kLoopback, port)), ZoSocket::DISCONNECTED);
        return port;
    }

    // Given up: the handshake goes unanswered and the kernel stops retrying (shortened here to
    // well under a second instead of minutes).
    void GiveUp(FullListener const& full) {
        ShortenHandshake();
        ZoSocket::eConnectState state = client.AsyncConnect(full.address);
        auto const start = std::chrono::steady_clock::now();
        while (state == ZoSocket::CONNECTING && ElapsedMs(start) < 20000) {
            usleep(1000);
            state = client.AsyncConnect(full.address);
        }
        EXPECT_EQ(state, ZoSocket::DISCONNECTED);
    }

    void ShortenHandshake() {
        int const retries = 1;
        int const userTimeoutMs = 300;
        int const fd = static_cast<int>(client.m_Socket);
        setsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &retries, sizeof(retries));
        setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(userTimeoutMs));
    }

    // The first step towards `to` must not report the old failure; then it connects, and the
    // peer sees this client.
    void ExpectAsyncReaches(Addr const& to, Listener& peer) {
        EXPECT_NE(client.AsyncConnect(to), ZoSocket::DISCONNECTED);
        EXPECT_EQ(ConnectSteps(client, to), ZoSocket::CONNECTED);
        ExpectPeerSeesClient(peer);
    }

    void ExpectBlockingReaches(Listener& peer) {
        EXPECT_TRUE(client.Connect(peer.address));
        EXPECT_EQ(client.m_State, ZoSocket::CONNECTED);
        ExpectPeerSeesClient(peer);
    }

    timeval SendTimeout() const {
        timeval value{0, 0};
        socklen_t length = sizeof(value);
        getsockopt(static_cast<int>(client.m_Socket), SOL_SOCKET, SO_SNDTIMEO, &value, &length);
        return value;
    }

    void ExpectPeerSeesClient(Listener& peer) {
        std::unique_ptr<ZoSocket> accepted = peer.Accept();
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(+accepted->m_Address.port, LocalAddr(client.m_Socket).port);
        EXPECT_EQ(fcntl(static_cast<int>(client.m_Socket), F_GETFL) & O_NONBLOCK, 0);
    }
};

TEST_F(ConnectAfterFailure, RefusedThenTheSameAddressOnceItListens) {
    uint16_t const port = Refuse();
    Listener reopened;  // SO_REUSEADDR: the port just refused
    reopened.socket.Create(ZoSocket::TCP, true, false, 0, 0, 4);
    ASSERT_TRUE(reopened.socket.Bind(MakeAddr(kLoopback, port)));
    ASSERT_TRUE(reopened.socket.Listen(15));
    reopened.address = MakeAddr(kLoopback, port);
    ExpectAsyncReaches(reopened.address, reopened);
}

// The fresh handle keeps the options a caller set on the old one, such as a send time-out.
TEST_F(ConnectAfterFailure, RefusedThenAnotherAddress) {
    timeval const bound{0, 250000};
    setsockopt(static_cast<int>(client.m_Socket), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    timeval const set = SendTimeout();  // as the kernel rounded it
    Refuse();
    ExpectAsyncReaches(live.address, live);
    timeval const kept = SendTimeout();
    EXPECT_EQ(kept.tv_sec, set.tv_sec);
    EXPECT_EQ(kept.tv_usec, set.tv_usec);
    EXPECT_NE(kept.tv_usec, 0);
}

TEST_F(ConnectAfterFailure, RefusedThenBlockingConnect) {
    Refuse();
    ExpectBlockingReaches(live);
}

TEST_F(ConnectAfterFailure, HandshakeGivenUpThenAnotherAddress) {
    FullListener full;
    GiveUp(full);
    ExpectAsyncReaches(live.address, live);
}

TEST_F(ConnectAfterFailure, HandshakeGivenUpThenBlockingConnect) {
    FullListener full;
    GiveUp(full);
    ExpectBlockingReaches(live);
}

// A blocking Connect does not wait for a handshake that AsyncConnect left pending: it drops it
// and connects afresh. (Shortened, the old handshake is given up within a second or so; without
// that, a Connect that waited for it would sit for minutes and then fail.)
TEST_F(ConnectAfterFailure, BlockingConnectWhileAHandshakeIsPending) {
    FullListener full;
    ShortenHandshake();
    ASSERT_EQ(client.AsyncConnect(full.address), ZoSocket::CONNECTING);
    ExpectBlockingReaches(live);
}

// ---- UDP ----------------------------------------------------------------------------------

TEST(ZoSocketUdp, ExchangesDatagramsAndReportsTheSender) {
    ZoSocket a;
    ZoSocket b;
    ASSERT_TRUE(a.Create(ZoSocket::UDP, true, false, 0, 0, 4));
    ASSERT_TRUE(b.Create(ZoSocket::UDP, true, false, 0, 0, 4));
    ASSERT_TRUE(a.Bind(MakeAddr(kLoopback, 0)));
    ASSERT_TRUE(b.Bind(MakeAddr(kLoopback, 0)));
    Addr const addrA = LocalAddr(a.m_Socket);
    Addr const addrB = LocalAddr(b.m_Socket);

    char buffer[64];
    Addr from = MakeAddr(7, 7);
    from.mac[2] = 9;
    EXPECT_EQ(b.RecvFrom(from, buffer, sizeof(buffer), 1000), 0);  // nothing readable
    EXPECT_EQ(+from.ipv4, 7u);
    EXPECT_EQ(from.mac[2], 9);

    char ping[] = "ping";
    EXPECT_EQ(a.SendTo(addrB, ping, 4, kWaitUs), 4);  // unconnected UDP sends
    Addr local = MakeAddr(0, 0);
    EXPECT_EQ(b.RecvFrom(from, local, buffer, sizeof(buffer), kWaitUs), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(+from.ipv4, kLoopback);
    EXPECT_EQ(+from.port, addrA.port);
    EXPECT_EQ(from.mac[2], 0);
    EXPECT_EQ(+local.port, b.m_Address.port);  // the recorded address (port 0 as bound)

    // An empty datagram is a datagram, not a disconnect.
    EXPECT_EQ(b.SendTo(addrA, ping, 0, 0), 0);
    EXPECT_EQ(a.RecvFrom(from, buffer, sizeof(buffer), kWaitUs), 0);
    EXPECT_NE(a.m_Socket, -1);
    EXPECT_EQ(a.SendTo(addrB, ping, 4, 0), 4);
    uint8_t in[8] = {};
    int32_t got = 0;
    auto const sent = std::chrono::steady_clock::now();
    while (got == 0 && ElapsedMs(sent) < 2000) got = b.ReceiveBuffer(in, sizeof(in));
    EXPECT_EQ(got, 4);
    EXPECT_EQ(b.TransmitBuffer(in, 4), 0);  // the stream interface sends on TCP only

    // A send the kernel refuses gives the native -1 (a datagram above the UDP maximum).
    std::vector<char> huge(70000);
    EXPECT_EQ(a.SendTo(addrB, huge.data(), static_cast<int32_t>(huge.size()), 0), -1);
}

// A bound UDP port is its socket's alone: neither another ZoSocket nor a program that asks for
// address sharing (SO_REUSEADDR) can bind it and take its datagrams. A TCP listener's port is
// refused likewise while it listens.
TEST(ZoSocketUdp, APortInUseIsNeverShared) {
    for (ZoSocket::eType const type : {ZoSocket::UDP, ZoSocket::TCP}) {
        ZoSocket first;
        ASSERT_TRUE(first.Create(type, true, false, 0, 0, 4));
        ASSERT_TRUE(first.Bind(MakeAddr(kLoopback, 0)));
        ASSERT_TRUE(first.Listen(15));
        Addr const taken = LocalAddr(first.m_Socket);

        ZoSocket second;
        ASSERT_TRUE(second.Create(type, true, false, 0, 0, 4));
        EXPECT_FALSE(second.Bind(taken)) << "type " << type;

        int const other = socket(AF_INET, type == ZoSocket::UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
        int const one = 1;
        setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in native{};
        native.sin_family = AF_INET;
        native.sin_port = htons(taken.port);
        native.sin_addr.s_addr = htonl(kLoopback);
        EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&native), sizeof(native)), 0)
            << "type " << type;
        close(other);
    }
}

// A socket bound to every address learns which of the host's addresses each datagram was sent
// to, and answers from that address, so a peer that talks to that address alone takes it.
TEST(ZoSocketUdp, AnswersFromTheAddressADatagramWasSentTo) {
    for (uint32_t const called : {kLoopback, 0x7F000002u /* 127.0.0.2 */}) {
        ZoSocket server;
        ZoSocket peer;
        ASSERT_TRUE(server.Create(ZoSocket::UDP, true, false, 0, 0, 4));
        ASSERT_TRUE(peer.Create(ZoSocket::UDP, true, false, 0, 0, 4));
        ASSERT_TRUE(server.Bind(MakeAddr(0, 0)));  // every address
        ASSERT_TRUE(peer.Bind(MakeAddr(kLoopback, 0)));
        Addr const to = MakeAddr(called, LocalAddr(server.m_Socket).port);

        char buffer[16];
        char ping[] = "ping";
        ASSERT_EQ(peer.SendTo(to, ping, 4, kWaitUs), 4) << called;
        Addr from = MakeAddr(0, 0);
        Addr local = MakeAddr(0, 0);
        ASSERT_EQ(server.RecvFrom(from, local, buffer, sizeof(buffer), kWaitUs), 4) << called;
        EXPECT_EQ(+local.ipv4, called);
        EXPECT_EQ(+local.port, server.m_Address.port);  // the recorded port (0 as bound)

        ASSERT_EQ(server.SendTo(from, local, ping, 4, kWaitUs), 4) << called;
        Addr answeredFrom = MakeAddr(0, 0);
        ASSERT_EQ(peer.RecvFrom(answeredFrom, buffer, sizeof(buffer), kWaitUs), 4) << called;
        EXPECT_EQ(+answeredFrom.ipv4, called);
        EXPECT_EQ(+answeredFrom.port, to.port);

        // No source given (or 0.0.0.0): the address the routing picks, as a plain SendTo.
        Addr const any = MakeAddr(0, 0);
        ASSERT_EQ(server.SendTo(from, &any, ping, 4, kWaitUs), 4) << called;
        ASSERT_EQ(peer.RecvFrom(answeredFrom, buffer, sizeof(buffer), kWaitUs), 4) << called;
        EXPECT_EQ(+answeredFrom.ipv4, kLoopback);
    }
}

// ---- descriptors above the select() limit --------------------------------------------------

TEST(ZoSocketFds, WorksWithDescriptorsAbove1023) {
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) {
        GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_max;
    }
    rlimit raised = limit;
    if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < 1200) {
        raised.rlim_cur =
            (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > 2048) ? 2048 : limit.rlim_max;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> filler;
    for (int i = 0; i < 1100; ++i) filler.push_back(open("/dev/null", O_RDONLY));
    ASSERT_GE(filler.back(), 1024);

    {
        TcpPair pair;
        ASSERT_NE(pair.server, nullptr);
        EXPECT_GE(pair.client.m_Socket, 1024);
        EXPECT_GE(pair.server->m_Socket, 1024);
        char message[] = "high";
        EXPECT_EQ(pair.client.Send(message, 4, kWaitUs), 4);
        EXPECT_EQ(Received(*pair.server, 16), "high");
        EXPECT_EQ(pair.server->Recv(message, 4, 2000), 0);  // a wait that times out
    }
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

#include "zaos/net/ZoTelnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "zaos/net/ZoStreamBridge.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;

uint16_t LocalPort(int64_t handle) {
    sockaddr_in native;
    socklen_t length = sizeof(native);
    std::memset(&native, 0, sizeof(native));
    getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&native), &length);
    return ntohs(native.sin_port);
}

bool Within(Clock::time_point start, int ms) {
    return Clock::now() - start < std::chrono::milliseconds(ms);
}

// A plain blocking TCP client of the loopback port.
int ConnectTo(uint16_t port) {
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in native;
    std::memset(&native, 0, sizeof(native));
    native.sin_family = AF_INET;
    native.sin_port = htons(port);
    native.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&native), sizeof(native)), 0);
    return fd;
}

void SendAll(int fd, Bytes const& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

// Blocking receive of `count` bytes; stops early when nothing comes for `idleSeconds`.
Bytes ReceiveExactly(int fd, size_t count, int idleSeconds = 2) {
    Bytes bytes(count);
    size_t done = 0;
    timeval const limit{idleSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    while (done < count) {
        ssize_t const n = recv(fd, bytes.data() + done, count - done, 0);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

Bytes Doubled(Bytes const& data) {
    Bytes out;
    for (uint8_t b : data) {
        out.push_back(b);
        if (b == 0xFF) out.push_back(0xFF);
    }
    return out;
}

Bytes RandomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(generator());
    return bytes;
}

uint64_t Digest(Bytes const& bytes) {  // FNV-1a, 64 bits
    uint64_t hash = 1469598103934665603ull;
    for (uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

// The telnet stream with a view of its insides for the tests.
struct TestTelnet : ZoTelnet {
    uint16_t Port() const { return LocalPort(m_pListener->m_Socket); }
    ZoSocket* Client() const { return m_pClient; }
    int Overruns() const { return m_RxRing.m_nOverrunCount; }
};

// A telnet stream on 127.0.0.1 with one connected client (a plain socket).
struct Telnet : ::testing::Test {
    TestTelnet telnet;
    int client = -1;

    void SetUp() override {
        telnet.Init(kLoopback, 0);
        client = Connect();
    }
    void TearDown() override {
        if (client >= 0) close(client);
    }
    int Connect() {
        int const fd = ConnectTo(telnet.Port());
        auto const start = Clock::now();
        while (telnet.Client() == nullptr && Within(start, 3000)) {
            telnet.Process();
            usleep(1000);  // polling loops leave the processor to other tests
        }
        EXPECT_NE(telnet.Client(), nullptr);
        return fd;
    }
    // Receives until `count` filtered bytes came or `ms` passed, `size` bytes per call.
    Bytes Receive(size_t count, uint32_t size = 64, int ms = 2000) {
        Bytes out;
        Bytes buffer(size);
        auto const start = Clock::now();
        while (out.size() < count && Within(start, ms)) {
            int32_t const n = telnet.ReceiveBuffer(buffer.data(), size);
            out.insert(out.end(), buffer.begin(), buffer.begin() + n);
            if (n == 0) usleep(200);
        }
        return out;
    }
};

// ---- command filter -----------------------------------------------------------------------

TEST(ZoTelnetFilter, RemovesCommandsAndUndoublesTheIntroducer) {
    struct Case {
        Bytes in;
        Bytes out;
    } const cases[] = {
        {{0x41, 0xFF, 0xFF, 0x42}, {0x41, 0xFF, 0x42}},
        {{0xFF, 0xFB, 0x01, 0x41}, {0x41}},
        {{0xFF, 0xF1, 0x41, 0x42}, {0x42}},  // a two-byte command eats the next byte
        {{0x61, 0x62, 0xFF, 0xFF, 0xFF, 0xFB, 0x01, 0x63, 0x64}, {0x61, 0x62, 0xFF, 0x63, 0x64}},
    };
    for (auto const& c : cases) {
        ZoTelnet telnet;  // fresh filter state per case
        Bytes in = c.in;
        Bytes out(16);
        uint32_t const n = telnet.CleanupBuffer(in.data(), static_cast<uint32_t>(in.size()),
                                                out.data(), static_cast<uint32_t>(out.size()));
        out.resize(n);
        EXPECT_EQ(out, c.out);
    }
}

// A command's option byte is skipped whatever its value, 0xFF included, and the data after it
// arrives whole, given in one piece or a byte at a time.
TEST(ZoTelnetFilter, SkipsTheOptionByteWhateverItsValue) {
    struct Case {
        Bytes in;
        Bytes out;
    } const cases[] = {
        {{0xFF, 0xFD, 0xFF, 'x', 'y'}, {'x', 'y'}},                    // DO 255
        {{0xFF, 0xFB, 0xFF, 'x', 'y'}, {'x', 'y'}},                    // WILL 255
        {{0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0xFF, 'x', 'y'}, {'x', 'y'}},  // DONT 255, WONT 255
        {{0xFF, 0xFC, 0xFF, 0xFF, 0xFF, 'x', 'y'}, {0xFF, 'x', 'y'}},  // WONT 255, escaped 0xFF
        {{0xFF, 0xFD, 0x01, 'x', 'y'}, {'x', 'y'}},                    // DO 1
    };
    for (Case const& c : cases) {
        Bytes const& in = c.in;
        for (size_t const piece : {in.size(), size_t{1}}) {
            ZoTelnet telnet;  // fresh filter state per case
            Bytes out;
            for (size_t at = 0; at < in.size(); at += piece) {
                Bytes chunk(in.begin() + at, in.begin() + std::min(in.size(), at + piece));
                uint8_t got[16];
                uint32_t const n = telnet.CleanupBuffer(
                    chunk.data(), static_cast<uint32_t>(chunk.size()), got, sizeof got);
                out.insert(out.end(), got, got + n);
            }
            EXPECT_EQ(out, c.out) << "case of " << in.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(ZoTelnetFilter, KeepsStateAcrossCallsAndStopsAtCapacity) {
    ZoTelnet telnet;
    Bytes first = {0x41, 0xFF};
    Bytes second = {0xFB, 0x01, 0x42};
    uint8_t out[8];
    EXPECT_EQ(telnet.CleanupBuffer(first.data(), 2, out, 8), 1u);
    EXPECT_EQ(telnet.CleanupBuffer(second.data(), 3, out, 8), 1u);
    EXPECT_EQ(out[0], 0x42);

    Bytes plain = {1, 2, 3, 4, 5};
    EXPECT_EQ(telnet.CleanupBuffer(plain.data(), 5, out, 3), 3u);
    EXPECT_EQ(telnet.CleanupBuffer(plain.data(), 0, out, 3), 0u);
    EXPECT_EQ(telnet.CleanupBuffer(plain.data(), 0x80000000u, out, 3), 0u);
}

// ---- receiving from a client --------------------------------------------------------------

TEST_F(Telnet, DeliversFilteredClientBytes) {
    SendAll(client, {0x61, 0x62, 0xFF, 0xFF, 0xFF, 0xFB, 0x01, 0x63, 0x64});
    EXPECT_EQ(Receive(5), (Bytes{0x61, 0x62, 0xFF, 0x63, 0x64}));
    EXPECT_EQ(Receive(1, 64, 100).size(), 0u);  // nothing more
}

TEST_F(Telnet, CommandSplitOverTwoPacketsIsRemovedWhole) {
    SendAll(client, {0x61, 0xFF});
    EXPECT_EQ(Receive(1), Bytes{0x61});
    Receive(1, 64, 100);  // makes sure the introducer has been taken in alone
    SendAll(client, {0xFB, 0x01, 0x62});
    EXPECT_EQ(Receive(1), Bytes{0x62});
}

TEST_F(Telnet, BytesBeyondTheCallersBufferWaitForTheNextCall) {
    Bytes const data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    SendAll(client, data);
    Bytes got = Receive(4, 4);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    Bytes rest = Receive(6, 4);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
}

TEST_F(Telnet, NextClientStartsWithAFreshCommandState) {
    SendAll(client, {0x41, 0xFF});  // leaves in the middle of a command
    EXPECT_EQ(Receive(1), Bytes{0x41});
    telnet.RxChar('x');
    close(client);
    client = -1;
    auto const start = Clock::now();
    while (telnet.Client() != nullptr && Within(start, 2000)) {
        uint8_t buffer[8];
        telnet.ReceiveBuffer(buffer, sizeof(buffer));  // sees the close, then drops the client
        usleep(200);
    }
    ASSERT_EQ(telnet.Client(), nullptr);
    EXPECT_FALSE(telnet.IsRxCharPending());  // the ring went with the client

    client = Connect();
    SendAll(client, {0x42, 0x43});
    EXPECT_EQ(Receive(2), (Bytes{0x42, 0x43}));
}

// ---- sending to a client ------------------------------------------------------------------

TEST_F(Telnet, TransmitDoublesTheIntroducerAcrossChunks) {
    Bytes single = {0xFF};
    EXPECT_EQ(telnet.TransmitBuffer(single.data(), 1), 2);
    EXPECT_EQ(ReceiveExactly(client, 2), (Bytes{0xFF, 0xFF}));

    Bytes plain = RandomBytes(600, 1);
    for (auto& b : plain) b &= 0x7F;
    EXPECT_EQ(telnet.TransmitBuffer(plain.data(), 600), 600);
    EXPECT_EQ(ReceiveExactly(client, 600), plain);

    Bytes edge(511, 0x20);
    edge.push_back(0xFF);  // its doubled byte falls into the next chunk
    EXPECT_EQ(telnet.TransmitBuffer(edge.data(), 512), 513);
    EXPECT_EQ(ReceiveExactly(client, 513), Doubled(edge));
    EXPECT_EQ(telnet.TransmitBuffer(edge.data(), 0), 0);
}

TEST_F(Telnet, RawSendsGoOutUnchanged) {
    Bytes raw = {0xFF, 0x01};
    EXPECT_EQ(telnet.TxBuffer(raw.data(), 2), 2);
    telnet.PutChar('k');
    telnet.PrintMsg("");
    telnet.PrintMsg(nullptr);
    telnet.PrintMsg("ok\n");
    EXPECT_EQ(ReceiveExactly(client, 6), (Bytes{0xFF, 0x01, 'k', 'o', 'k', '\n'}));
}

// A client that stops reading: every send returns at once, the stream keeps at most one staged
// chunk, and once the client reads again every byte taken arrives, in order.
TEST_F(Telnet, StalledClientNeverHoldsUpTheStream) {
    int const small = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    setsockopt(static_cast<int>(telnet.Client()->m_Socket), SOL_SOCKET, SO_SNDBUF, &small,
               sizeof(small));
    Bytes data = RandomBytes(1 << 16, 7);
    for (auto& b : data) b &= 0x7F;
    Bytes taken;
    bool refused = false;
    for (int i = 0; i < 400 && !refused; ++i) {
        uint32_t const length = 1000;
        size_t const at = taken.size() % (data.size() - length);
        int32_t const n = telnet.TransmitBuffer(data.data() + at, length);
        uint32_t const count = n > static_cast<int32_t>(length) ? length : static_cast<uint32_t>(n);
        taken.insert(taken.end(), data.begin() + static_cast<long>(at),
                     data.begin() + static_cast<long>(at + count));
        refused = count < length;
    }
    ASSERT_TRUE(refused);
    Bytes raw = {'r', 'a', 'w'};
    EXPECT_EQ(telnet.TxBuffer(raw.data(), 3), 0);  // a full staging chunk takes nothing more
    // The client reads again; Process sends what stayed staged.
    Bytes received;
    auto const start = Clock::now();
    while (received.size() < taken.size() && Within(start, 5000)) {
        telnet.Process();
        Bytes part = ReceiveExactly(client, 1, 1);
        received.insert(received.end(), part.begin(), part.end());
        uint8_t buffer[65536];
        ssize_t const n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) received.insert(received.end(), buffer, buffer + n);
    }
    EXPECT_EQ(received, taken);
}

// A console that only writes: a client that went away is dropped at the failed send, and the
// next client is accepted.
TEST_F(Telnet, OutputOnlyConsoleDropsAGoneClientAndAcceptsTheNext) {
    linger const reset{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(client);  // the connection is reset
    client = -1;
    auto const start = Clock::now();
    while (telnet.Client() != nullptr && Within(start, 3000)) {
        telnet.PrintMsg("status\n");
        telnet.Process();
        usleep(1000);
    }
    EXPECT_EQ(telnet.Client(), nullptr);
    client = Connect();
    telnet.PrintMsg("hello\n");
    EXPECT_EQ(ReceiveExactly(client, 6), (Bytes{'h', 'e', 'l', 'l', 'o', '\n'}));
}

// An operator's link goes away without a word: from some moment on every packet sent to the
// first client is lost (a socket filter on its end drops them), so no FIN and no reset ever
// reaches the console. Whether the console is idle or prints a line every 200 ms, it gives that
// client up within the bound it was given, and the operator waiting next is served.
TEST(ZoTelnetVanishedClient, NextOperatorIsServedWithinTheBound) {
    constexpr uint32_t kBoundSeconds = 2;
    for (bool const printing : {false, true}) {
        SCOPED_TRACE(printing ? "console printing" : "idle console");
        TestTelnet telnet;
        ASSERT_TRUE(telnet.SetDeadClientBound(kBoundSeconds));
        telnet.Init(kLoopback, 0);
        int const first = ConnectTo(telnet.Port());
        auto start = Clock::now();
        while (telnet.Client() == nullptr && Within(start, 3000)) {
            telnet.Process();
            usleep(1000);
        }
        ASSERT_NE(telnet.Client(), nullptr);
        sock_filter dropAll{BPF_RET | BPF_K, 0, 0, 0};
        sock_fprog const program{1, &dropAll};
        ASSERT_EQ(setsockopt(first, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);

        int const second = ConnectTo(telnet.Port());  // waits in the listen backlog
        Bytes const typed = {'s', 't', 'a', 't', 'u', 's', '\r', '\n'};
        SendAll(second, typed);
        Bytes received;
        start = Clock::now();
        auto printed = start;
        // Generously past the bound: a loaded machine delays the loop, not the kernel's timers.
        while (received.size() < typed.size() && Within(start, (kBoundSeconds + 8) * 1000)) {
            telnet.Process();
            if (printing && !Within(printed, 200)) {
                telnet.PrintMsg("a line from the device\r\n");
                printed = Clock::now();
            }
            uint8_t buffer[64];
            int32_t const n = telnet.ReceiveBuffer(buffer, sizeof buffer);
            received.insert(received.end(), buffer, buffer + n);
            usleep(1000);
        }
        EXPECT_EQ(received, typed);
        close(second);
        close(first);
    }
}

TEST(ZoTelnetAlone, WithoutClientNothingIsSent) {
    ZoTelnet telnet;
    Bytes data = {1, 2};
    EXPECT_EQ(telnet.TransmitBuffer(data.data(), 2), 0);
    EXPECT_EQ(telnet.TxBuffer(data.data(), 2), 0);
    EXPECT_EQ(telnet.ReceiveBuffer(data.data(), 2), 0);
    telnet.PutChar('a');
    telnet.PrintMsg("text");
    telnet.Process();  // no listener yet: nothing to accept from
}

// ---- the owner's receive ring -------------------------------------------------------------

TEST(ZoTelnetRing, KeepsTheNewest511Characters) {
    TestTelnet telnet;
    char c = 0;
    EXPECT_FALSE(telnet.ReadChar(c));  // no storage before Init
    telnet.RxChar('a');
    EXPECT_FALSE(telnet.IsRxCharPending());

    telnet.Init(kLoopback, 0);
    EXPECT_FALSE(telnet.ReadChar(c));
    for (int i = 0; i < 513; ++i) telnet.RxChar(static_cast<char>(i & 0x7F));
    EXPECT_EQ(telnet.Overruns(), 2);
    int count = 0;
    char first = 0;
    while (telnet.ReadChar(c)) {
        if (count++ == 0) first = c;
    }
    EXPECT_EQ(count, 511);
    EXPECT_EQ(first, 2);  // characters 0 and 1 were dropped
    telnet.RxChar('z');
    EXPECT_TRUE(telnet.IsRxCharPending());
    EXPECT_EQ(telnet.RxBufferClear(), 0);
    EXPECT_FALSE(telnet.IsRxCharPending());
    EXPECT_EQ(telnet.Overruns(), 0);
}

// ---- bridged to a socket ------------------------------------------------------------------

// A telnet stream bridged to a TCP socket; 1 MiB of random data crosses each way at once.
// The telnet client doubles 0xFF on its way in and undoubles it on its way out.
void CrossBridge(bool interruptSends) {
    TestTelnet telnet;
    telnet.Init(kLoopback, 0);
    ZoSocket listener;
    ASSERT_TRUE(listener.Create(ZoSocket::TCP, true, false, 0, 0, 4));
    ZoSocket::tNetAddr bindTo;
    std::memset(&bindTo, 0, sizeof(bindTo));
    bindTo.ipv4 = kLoopback;
    ASSERT_TRUE(listener.Bind(bindTo));
    ASSERT_TRUE(listener.Listen(15));

    int const telnetClient = ConnectTo(telnet.Port());
    int const socketPeer = ConnectTo(LocalPort(listener.m_Socket));
    std::unique_ptr<ZoSocket> bridged;
    auto start = Clock::now();
    while ((telnet.Client() == nullptr || !bridged) && Within(start, 3000)) {
        telnet.Process();
        if (!bridged) bridged.reset(listener.AsyncAccept(0));
        usleep(1000);
    }
    ASSERT_NE(telnet.Client(), nullptr);
    ASSERT_NE(bridged, nullptr);

    size_t const kSize = 1 << 20;
    Bytes const inbound = RandomBytes(kSize, 7);   // telnet client -> socket peer
    Bytes const outbound = RandomBytes(kSize, 8);  // socket peer -> telnet client

    if (interruptSends) {
        // Small buffers keep the bridge's sends blocked, so the timer interrupts them midway.
        int const small = 4096;
        setsockopt(static_cast<int>(telnet.Client()->m_Socket), SOL_SOCKET, SO_SNDBUF, &small,
                   sizeof(small));
        setsockopt(static_cast<int>(bridged->m_Socket), SOL_SOCKET, SO_SNDBUF, &small,
                   sizeof(small));
    }

    // Helper threads never take the timer signal: only the bridging thread is interrupted.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    Bytes atPeer;
    Bytes atClient;
    std::atomic<int> readersDone{0};
    std::thread clientWriter([&] { SendAll(telnetClient, Doubled(inbound)); });
    std::thread peerWriter([&] { SendAll(socketPeer, outbound); });
    std::thread peerReader([&] {
        atPeer = ReceiveExactly(socketPeer, kSize, 10);
        ++readersDone;
    });
    std::thread clientReader([&] {
        Bytes wire = ReceiveExactly(telnetClient, Doubled(outbound).size(), 10);
        for (size_t i = 0; i < wire.size(); ++i) {
            atClient.push_back(wire[i]);
            if (wire[i] == 0xFF) ++i;  // the doubled introducer
        }
        ++readersDone;
    });

    struct sigaction previous;
    if (interruptSends) {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = [](int) {};
        action.sa_flags = 0;  // no restart: blocked sends return early
        sigaction(SIGALRM, &action, &previous);
        itimerval const timer{{0, 300}, {0, 300}};
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);

    ZoStreamBridge bridge;
    bridge.ConnectStream(&telnet, bridged.get());
    start = Clock::now();
    while (readersDone < 2 && Within(start, 60000)) {
        bridge.Process();
        telnet.Process();
    }

    if (interruptSends) {
        itimerval const off{{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }
    shutdown(socketPeer, SHUT_RDWR);  // frees any thread still blocked on a failure
    shutdown(telnetClient, SHUT_RDWR);
    clientWriter.join();
    peerWriter.join();
    peerReader.join();
    clientReader.join();
    close(socketPeer);
    close(telnetClient);

    EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone);
    EXPECT_EQ(atPeer.size(), kSize);
    EXPECT_EQ(Digest(atPeer), Digest(inbound));
    EXPECT_EQ(atClient.size(), kSize);
    EXPECT_EQ(Digest(atClient), Digest(outbound));
}

TEST(ZoTelnetBridge, OneMebibyteCrossesIntactBothWays) {
    CrossBridge(false);
}

TEST(ZoTelnetBridge, InterruptedSendsLoseNothing) {
    CrossBridge(true);
}

}  // namespace

#include "zaos/net/ZoStreamBridge.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "zaos/net/ZoSocket.h"

namespace {

// A stream with bytes waiting to be received and a script of what each send does:
// n >= 0 takes at most n bytes, a negative entry refuses. With the script empty, sends take all.
struct FakeStream : ZiStream {
    std::deque<uint8_t> incoming;
    std::vector<uint8_t> sent;
    std::deque<int32_t> sendScript;
    int receives = 0;
    int sends = 0;

    int32_t ReceiveBuffer(uint8_t* buffer, uint32_t size) override {
        ++receives;
        uint32_t n = 0;
        while (n < size && !incoming.empty()) {
            buffer[n++] = incoming.front();
            incoming.pop_front();
        }
        return static_cast<int32_t>(n);
    }
    int32_t TransmitBuffer(uint8_t* data, uint32_t length) override {
        ++sends;
        int32_t take = static_cast<int32_t>(length);
        if (!sendScript.empty()) {
            take = sendScript.front();
            sendScript.pop_front();
            if (take < 0) return take;
            take = std::min(take, static_cast<int32_t>(length));
        }
        sent.insert(sent.end(), data, data + take);
        return take;
    }
    void Queue(size_t count, uint8_t first = 0) {
        for (size_t i = 0; i < count; ++i) incoming.push_back(static_cast<uint8_t>(first + i));
    }
};

std::vector<uint8_t> Sequence(size_t count, uint8_t first = 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(static_cast<uint8_t>(first + i));
    return bytes;
}

struct Bridge : ::testing::Test {
    FakeStream a;
    FakeStream b;
    ZoStreamBridge bridge;
    void SetUp() override { bridge.ConnectStream(&a, &b); }
};

TEST(ZoStreamBridgeAlone, DoesNothingWithoutStreams) {
    ZoStreamBridge bridge;
    bridge.Process();
    FakeStream a;
    bridge.ConnectStream(&a, nullptr);
    a.Queue(5);
    bridge.Process();
    EXPECT_EQ(a.receives, 0);
    EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone);
}

TEST_F(Bridge, SendsOneChunkPerStepAndAlternatesDirections) {
    a.Queue(1000);
    b.Queue(3, 200);
    bridge.Process();  // a -> b: 512 bytes
    EXPECT_EQ(b.sent, Sequence(512));
    bridge.Process();  // b -> a: 3 bytes
    EXPECT_EQ(a.sent, Sequence(3, 200));
    bridge.Process();  // a -> b: the other 488
    EXPECT_EQ(b.sent, Sequence(1000));
    bridge.Process();  // b has nothing: direction flips
    bridge.Process();  // a has nothing
    EXPECT_EQ(a.sent.size(), 3u);
    EXPECT_EQ(b.sent.size(), 1000u);
}

TEST_F(Bridge, PartialSendGoesOnFromTheRightPlace) {
    a.Queue(512);
    b.sendScript = {100};
    bridge.Process();
    EXPECT_EQ(b.sent.size(), 100u);
    bridge.Process();  // same direction, the remaining 412
    EXPECT_EQ(b.sent, Sequence(512));
    EXPECT_EQ(b.receives, 0);
}

// A full sink keeps its chunk (no retry, no error) and holds back only its own direction: the
// other direction goes on moving meanwhile.
TEST_F(Bridge, SinkTakingNothingKeepsTheChunkWithoutError) {
    a.Queue(10);
    b.Queue(600, 100);
    b.sendScript = {0, 0, 0};
    for (int i = 0; i < 6; ++i) bridge.Process();
    EXPECT_EQ(b.sends, 3);
    EXPECT_TRUE(b.sent.empty());
    EXPECT_EQ(a.sent, Sequence(600, 100));  // 512 and 88 bytes between the full sends
    EXPECT_EQ(a.receives, 1);               // the kept chunk is not read again
    EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone);
    bridge.Process();
    EXPECT_EQ(b.sent, Sequence(10));
    EXPECT_EQ(a.sent.size(), 600u);
}

// Each direction keeps its own chunk: a partly sent chunk waits for its full sink while the other
// direction reads, retries and sends its own; neither's bytes end up in the other's stream.
TEST_F(Bridge, DirectionsKeepTheirOwnChunksAndRetries) {
    a.Queue(300);
    b.Queue(200, 50);
    b.sendScript = {100, 0, 200};  // takes part, then is full, then takes the rest
    a.sendScript = {-1, -1, -1, 200};
    for (int i = 0; i < 12; ++i) bridge.Process();
    EXPECT_EQ(b.sent, Sequence(300));
    EXPECT_EQ(a.sent, Sequence(200, 50));
    EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone);
}

TEST_F(Bridge, FourRefusalsDropTheChunkAndRecordTheError) {
    a.Queue(20);
    b.sendScript = {-1, -1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        bridge.Process();
        EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone) << i;
    }
    bridge.Process();  // the fourth failure
    EXPECT_EQ(b.sends, 4);
    EXPECT_TRUE(b.sent.empty());
    EXPECT_EQ(bridge.GetLastError(true), ZoStreamBridge::kMaxTransmitRetryExceeded);
    EXPECT_EQ(bridge.GetLastError(true), ZoStreamBridge::kNone);
    bridge.Process();  // now b is the source
    EXPECT_EQ(b.receives, 1);
}

TEST_F(Bridge, ARefusalThenSuccessResetsTheRetryCount) {
    a.Queue(600);
    b.sendScript = {-1, -1, -1, 512, -1, -1, -1, 88};
    for (int i = 0; i < 10; ++i) bridge.Process();
    EXPECT_EQ(b.sent, Sequence(600));
    EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone);
}

// A chunk kept for a full sink stays with the pair it was read from: connecting the same pair
// again keeps it, a new pair never gets the old peer's bytes.
TEST_F(Bridge, ReconnectingKeepsChunksOnlyForTheSamePair) {
    a.Queue(10);
    b.sendScript = {0};
    bridge.Process();  // a's 10 bytes wait for b
    bridge.ConnectStream(&a, &b);
    bridge.Process();  // the kept chunk goes on to b
    EXPECT_EQ(b.sent, Sequence(10));
    bridge.Process();  // b has nothing

    a.Queue(10, 50);
    b.sendScript = {0};
    bridge.Process();
    FakeStream c;
    bridge.ConnectStream(&a, &c);
    c.Queue(4, 90);
    for (int i = 0; i < 4; ++i) bridge.Process();
    EXPECT_TRUE(c.sent.empty());
    EXPECT_EQ(a.sent, Sequence(4, 90));
    EXPECT_EQ(b.sent, Sequence(10));
}

// A source that claims more than it was offered: the bridge takes one chunk, and whatever the
// source left unwritten in it was never another pair's.
struct OverclaimingSource : ZiStream {
    int32_t ReceiveBuffer(uint8_t* buffer, uint32_t size) override {
        std::fill(buffer, buffer + std::min<uint32_t>(size, 3), 0xC3);
        return 1000;
    }
    int32_t TransmitBuffer(uint8_t*, uint32_t length) override {
        return static_cast<int32_t>(length);
    }
};

TEST_F(Bridge, ASourceClaimingTooMuchNeverPassesAnotherPairsBytes) {
    constexpr uint8_t kOld = 0x5A;
    a.incoming.assign(512, kOld);
    b.incoming.assign(512, kOld);
    bridge.Process();  // both chunks of the old pair pass
    bridge.Process();
    ASSERT_EQ(b.sent.size(), 512u);
    ASSERT_EQ(a.sent.size(), 512u);

    OverclaimingSource c;
    FakeStream d;
    bridge.ConnectStream(&c, &d);
    bridge.Process();
    ASSERT_EQ(d.sent.size(), 512u) << "one chunk, not the 1000 bytes claimed";
    EXPECT_EQ(std::vector<uint8_t>(d.sent.begin(), d.sent.begin() + 3),
              std::vector<uint8_t>(3, 0xC3));
    EXPECT_EQ(std::count(d.sent.begin(), d.sent.end(), kOld), 0);
}

TEST(ZoStreamBridgeText, ErrorStrings) {
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(ZoStreamBridge::kNone), "None");
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(ZoStreamBridge::kMaxTransmitRetryExceeded),
                 "Maximum transmit retry exceeded");
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(static_cast<ZoStreamBridge::eErrors>(7)),
                 "Unknown");
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(static_cast<ZoStreamBridge::eErrors>(-1)),
                 "Unknown");
}

// ---- two real TCP links ----------------------------------------------------------------------

constexpr int kSmallBuffer = 8 * 1024;

void SetBuffers(int fd, int bytes) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// A listener on 127.0.0.1 at a free port; `bufferBytes` > 0 also sizes what it accepts.
int Listen(uint16_t* port, int bufferBytes) {
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bufferBytes > 0) SetBuffers(fd, bufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int ConnectTo(uint16_t port, int bufferBytes) {
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bufferBytes > 0) SetBuffers(fd, bufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Both directions of one TCP connection, each waiting at most `ms` per call so that the
// threads below notice `stop` (a stalled bridge ends the test instead of hanging it).
void SetTimeouts(int fd, int ms) {
    timeval const limit{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Writes all of `data` with blocking sends; false when `stop` was set or the link failed.
bool SendAll(int fd, uint8_t const* data, size_t length, std::atomic<bool> const& stop) {
    while (length > 0 && !stop) {
        ssize_t const n = send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
    }
    return length == 0;
}

uint8_t PatternByte(size_t i) {
    return static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
}

// A client that talks while it listens, bridged to a peer on a slow link (small socket buffers)
// that answers every byte with two, using blocking writes. When the sink towards the peer is
// full, the peer is itself blocked writing its answers: only the other direction, served on its
// own, can drain them. Everything must arrive, in order.
TEST(ZoStreamBridgeTcp, FullSinkHoldsBackOnlyItsOwnDirection) {
    constexpr size_t kSent = 4u << 20;
    constexpr auto kNoProgressLimit = std::chrono::seconds(30);
    constexpr auto kOverallLimit = std::chrono::seconds(240);

    uint16_t clientPort = 0;
    uint16_t peerPort = 0;
    int const clientListener = Listen(&clientPort, 0);
    int const peerListener = Listen(&peerPort, kSmallBuffer);
    ASSERT_GE(clientListener, 0);
    ASSERT_GE(peerListener, 0);

    int const client = ConnectTo(clientPort, 0);
    int const bridgeToClient = accept4(clientListener, nullptr, nullptr, SOCK_CLOEXEC);
    int const bridgeToPeer = ConnectTo(peerPort, kSmallBuffer);
    int const peer = accept4(peerListener, nullptr, nullptr, SOCK_CLOEXEC);
    close(clientListener);
    close(peerListener);
    ASSERT_GE(client, 0);
    ASSERT_GE(bridgeToClient, 0);
    ASSERT_GE(bridgeToPeer, 0);
    ASSERT_GE(peer, 0);
    SetTimeouts(client, 200);
    SetTimeouts(peer, 200);

    ZoSocket nearSide;
    ZoSocket farSide;
    nearSide.AssignNativeSocket(static_cast<unsigned long>(bridgeToClient), ZoSocket::TCP,
                                ZoSocket::CONNECTED);
    farSide.AssignNativeSocket(static_cast<unsigned long>(bridgeToPeer), ZoSocket::TCP,
                               ZoSocket::CONNECTED);
    ZoStreamBridge bridge;
    bridge.ConnectStream(&nearSide, &farSide);

    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::atomic<bool> inOrder{true};

    std::thread answerer([&] {
        uint8_t in[1024];
        uint8_t out[2048];
        while (!stop) {
            ssize_t const n = recv(peer, in, sizeof in, 0);
            if (n == 0) return;
            if (n < 0) continue;  // the receive time-out: look at `stop` again
            for (ssize_t i = 0; i < n; ++i) out[2 * i] = out[2 * i + 1] = in[i];
            if (!SendAll(peer, out, static_cast<size_t>(2 * n), stop)) return;
        }
    });
    std::thread talker([&] {
        std::vector<uint8_t> bytes(kSent);
        for (size_t i = 0; i < kSent; ++i) bytes[i] = PatternByte(i);
        SendAll(client, bytes.data(), bytes.size(), stop);
    });
    std::thread listener([&] {
        uint8_t in[4096];
        size_t count = 0;
        while (!stop && count < 2 * kSent) {
            ssize_t const n = recv(client, in, sizeof in, 0);
            if (n == 0) return;
            if (n < 0) continue;
            for (ssize_t i = 0; i < n; ++i, ++count) {
                if (in[i] != PatternByte(count / 2)) inOrder = false;
            }
            received = count;
        }
    });

    auto const start = std::chrono::steady_clock::now();
    auto lastProgress = start;
    size_t lastCount = 0;
    while (received < 2 * kSent) {
        bridge.Process();
        auto const now = std::chrono::steady_clock::now();
        if (received != lastCount) {
            lastCount = received;
            lastProgress = now;
        }
        if (now - lastProgress > kNoProgressLimit || now - start > kOverallLimit) break;
    }
    stop = true;
    talker.join();
    listener.join();
    answerer.join();
    close(client);
    close(peer);

    EXPECT_EQ(received.load(), 2 * kSent);
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone);
}

}  // namespace

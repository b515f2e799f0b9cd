#include "zaos/net/ZoStreamBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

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

TEST_F(Bridge, SinkTakingNothingKeepsTheChunkWithoutError) {
    a.Queue(10);
    b.sendScript = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 6; ++i) bridge.Process();
    EXPECT_EQ(b.sends, 6);
    EXPECT_EQ(b.receives, 0);  // the direction never changed
    EXPECT_EQ(bridge.GetLastError(false), ZoStreamBridge::kNone);
    bridge.Process();
    EXPECT_EQ(b.sent, Sequence(10));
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

TEST(ZoStreamBridgeText, ErrorStrings) {
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(ZoStreamBridge::kNone), "None");
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(ZoStreamBridge::kMaxTransmitRetryExceeded),
                 "Maximum transmit retry exceeded");
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(static_cast<ZoStreamBridge::eErrors>(7)),
                 "Unknown");
    EXPECT_STREQ(ZoStreamBridge::GetErrorString(static_cast<ZoStreamBridge::eErrors>(-1)),
                 "Unknown");
}

}  // namespace

#include "zaos/ZoRingBuffer.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(ZoRingBuffer, ConfigureRefusesBadGeometryAndKeepsTheOldOne) {
    uint8_t storage[64] = {};
    ZoRingBuffer ring;
    ASSERT_TRUE(ring.Configure(storage, 8, 8));
    struct Case {
        int size, count;
    } const refused[] = {{0, 8}, {-4, 8}, {8, 0}, {8, 6}, {8, -8}};
    for (Case const& c : refused) {
        EXPECT_FALSE(ring.Configure(storage, c.size, c.count)) << c.size << " " << c.count;
        EXPECT_EQ(ring.m_nElementSize, 8);
        EXPECT_EQ(ring.m_nElementCount, 8);
    }
    // Still a working ring of 8-byte slots.
    uint8_t* first = ring.ProducerSlot();
    ring.ProducerCommit();
    EXPECT_EQ(ring.ProducerSlot(), first + 8);
    EXPECT_EQ(ring.ConsumerSlot(), first);
}

// A ring whose consumer has gone drops an element at every commit for as long as the device
// runs: the overrun count, staged near its top, stops there instead of overflowing.
TEST(ZoRingBuffer, OverrunCountStopsAtItsTop) {
    uint8_t storage[4] = {};
    ZoRingBuffer ring;
    ASSERT_TRUE(ring.Configure(storage, 1, 4));
    for (int i = 0; i < 3; ++i) ring.ProducerCommit();  // full
    ring.m_nOverrunCount = INT_MAX - 1;
    for (int i = 0; i < 3; ++i) ring.ProducerCommit();
    EXPECT_EQ(ring.m_nOverrunCount, INT_MAX);
    EXPECT_EQ(ring.Size(), 3);
}

}  // namespace

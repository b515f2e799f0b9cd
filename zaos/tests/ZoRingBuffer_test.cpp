#include "zaos/ZoRingBuffer.h"

#include <gtest/gtest.h>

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

}  // namespace

// The Sixense reader without device access: it starts, never connects and reports zeros.
#include "zaos/drivers/ZoSixense.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ZoSixense, InitSucceedsButNeverConnectsAndUpdateYieldsZeros) {
    ZoSixense reader;
    EXPECT_TRUE(reader.Init(3));
    EXPECT_FALSE(reader.IsConnected());

    ZoSixenseDrv::tZaosSixenseState state;
    // The 0xA5 fill makes any byte Update leaves unwritten show as non-zero, so the zero check
    // below proves that Update cleared the whole state.
    std::memset(&state, 0xA5, sizeof state);
    reader.Update(state);
    unsigned char const zeros[104] = {};
    // This guards the memcmp below: the state must be exactly 104 bytes, so the comparison covers
    // all of it.
    ASSERT_EQ(sizeof state, sizeof zeros);
    EXPECT_EQ(std::memcmp(&state, zeros, sizeof zeros), 0);

    reader.Exit();
    EXPECT_FALSE(reader.IsConnected());
}

TEST(ZoSixense, DriverInitClearsTheDescriptorAndKeepsTheIndex) {
    ZoSixenseDrv::tSixenseDescriptor descriptor;
    // With the 0xFF fill, the index of 7 and the zero words can only come from Init.
    std::memset(&descriptor, 0xFF, sizeof descriptor);
    EXPECT_TRUE(ZoSixenseDrv::Init(7, descriptor));
    EXPECT_EQ(descriptor.index, 7);
    for (uint64_t word : descriptor.state.words) EXPECT_EQ(word, 0u);
}

}  // namespace

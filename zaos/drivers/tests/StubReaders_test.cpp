// The Sixense and basic joystick readers without device access: neither ever connects, and both
// hand out all-zero state records of their fixed sizes.
#include "zaos/drivers/ZoBasicJoystick.h"
#include "zaos/drivers/ZoSixense.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// What differs between the two readers.
struct Sixense {
    using Reader = ZoSixense;
    using State = ZoSixenseDrv::tZaosSixenseState;
    static constexpr bool kInitResult = true;
    static constexpr size_t kStateSize = 104;
};

struct BasicJoystick {
    using Reader = ZoBasicJoystick;
    using State = ZoBasicJoystickDrv::tBasicJoystickState;
    static constexpr bool kInitResult = false;
    static constexpr size_t kStateSize = 12;
};

template <class Traits>
class StubReader : public ::testing::Test {};

using Readers = ::testing::Types<Sixense, BasicJoystick>;
TYPED_TEST_SUITE(StubReader, Readers);

TYPED_TEST(StubReader, NeverConnectsAndUpdateYieldsZeros) {
    typename TypeParam::Reader reader;
    EXPECT_EQ(reader.Init(3), TypeParam::kInitResult);
    EXPECT_FALSE(reader.IsConnected());

    typename TypeParam::State state;
    ASSERT_EQ(sizeof state, TypeParam::kStateSize);
    std::memset(&state, 0xA5, sizeof state);
    reader.Update(state);
    unsigned char const zeros[TypeParam::kStateSize] = {};
    EXPECT_EQ(std::memcmp(&state, zeros, sizeof zeros), 0);

    reader.Exit();
    EXPECT_FALSE(reader.IsConnected());
}

TEST(ZoSixenseDrv, InitClearsTheDescriptorAndKeepsTheIndex) {
    ZoSixenseDrv::tSixenseDescriptor descriptor;
    std::memset(&descriptor, 0xFF, sizeof descriptor);
    EXPECT_TRUE(ZoSixenseDrv::Init(7, descriptor));
    EXPECT_EQ(descriptor.index, 7);
    for (uint64_t word : descriptor.state.words) EXPECT_EQ(word, 0u);
}

}  // namespace

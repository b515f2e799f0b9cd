// The basic joystick without device access: it refuses to start and reports zeros.
#include "zaos/drivers/ZoBasicJoystick.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ZoBasicJoystick, InitRefusesAndUpdateYieldsZeros) {
    ZoBasicJoystick joystick;
    EXPECT_FALSE(joystick.Init(0));
    EXPECT_FALSE(joystick.IsConnected());
    joystick.Vibrate(1.0f, 0.5f);

    ZoBasicJoystickDrv::tBasicJoystickState state;
    std::memset(&state, 0xA5, sizeof state);
    joystick.Update(state);
    unsigned char const zeros[12] = {};
    ASSERT_EQ(sizeof state, sizeof zeros);
    EXPECT_EQ(std::memcmp(&state, zeros, sizeof zeros), 0);
    joystick.Exit();
}

}  // namespace

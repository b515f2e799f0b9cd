// The USB module linked against the real libusb-1.0. No device carries these ids, so Init finds
// nothing (or libusb cannot start at all, as in a container without a USB bus).
#include "zaos/usb/ZoUSB.h"

#include "zaos/node/tests/NodeConfigHelper.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ZoUSBReal, InitFindsNoDeviceAndExitReleasesEverything) {
    ASSERT_NE(ZoNodeFactory::GetFactory(zaos::string("ZoUSB")), nullptr);
    ZiNode* node = ZoNodeFactory::Create(zaos::string("ZoUSB"), 0, nullptr);
    auto* usb = dynamic_cast<ZoUSB*>(node);
    ASSERT_NE(usb, nullptr);

    TestNodeConfig config(5);
    config[0] = uint64_t{0xFFFF} << 32;  // vendor id
    config[1] = 0xFFFE;                  // product id
    EXPECT_EQ(usb->Init(config), 0);
    EXPECT_EQ(usb->GetDeviceCount(), 0);
    unsigned char buffer[8];
    int const expected = usb->IsInitialised() ? 0 : -1;
    EXPECT_EQ(usb->Read(buffer, sizeof(buffer), 0, 1), expected);
    usb->Process();
    usb->Exit();
    usb->Exit();
    delete node;
}

}  // namespace

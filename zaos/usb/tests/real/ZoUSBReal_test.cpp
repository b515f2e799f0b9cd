// The USB module linked against the real libusb-1.0. No device carries these ids, so Init finds
// nothing (or libusb cannot start at all, as in a container without a USB bus).
#include "zaos/usb/ZoUSB.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ZoUSBReal, InitFindsNoDeviceAndExitReleasesEverything) {
    ASSERT_NE(ZoNodeFactory::GetFactory(zaos::string("ZoUSB")), nullptr);
    ZiNode* node = ZoNodeFactory::Create(zaos::string("ZoUSB"), 0, nullptr);
    auto* usb = dynamic_cast<ZoUSB*>(node);
    ASSERT_NE(usb, nullptr);

    uint64_t words[5] = {uint64_t{0xFFFF} << 32, 0xFFFE, 0, 0, 0};
    EXPECT_EQ(usb->Init(*reinterpret_cast<ZiNodeConfig const*>(words)), 0);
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

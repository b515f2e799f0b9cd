/*
 * Binds a ZiModule node to ZoUSBDriver: the node owns one tConfiguration, fills its ids from the
 * node configuration in Init, and forwards Exit, Process, Reset and the transfers to the driver
 * only while m_bInitialised says a device set exists.
 */
#include "zaos/usb/ZoUSB.h"

#include <cstring>

// Constructed during static initialisation, before main, which is how the factory gets registered.
ZoUSBFactory::StaticConstructor ZoUSBFactory::g_StaticConstructor;

ZoUSB::ZoUSB() : ZoUSB(kClassIdNone, 0, nullptr) {}

ZoUSB::ZoUSB(unsigned classId, unsigned instance, void* owner)
    : ZiModule(classId, instance, owner), m_bInitialised(false) {
    // Zeroes the configuration, as the driver requires before a first Init, so deviceSet starts
    // null.
    std::memset(&m_Config, 0, sizeof(m_Config));
    m_Config.instance = static_cast<int>(m_nInstance);
}

ZoUSB::~ZoUSB() {
    Exit();
}

int ZoUSB::Init(ZiNodeConfig const& config) {
    if (m_bInitialised) Exit();
    // Only the ids and the further settings come from the image; the rest is ours to set.
    ZoUSBDriver::tConfiguration image;
    // Copies five 64-bit words from the node configuration; the ids are masked to 16 bits because
    // the image's fields may carry other bits, and count, instance and deviceSet are not taken
    // from it.
    std::memcpy(&image, config.Words(), sizeof(image));
    m_Config.vendorId = image.vendorId & 0xFFFF;
    m_Config.productId = image.productId & 0xFFFF;
    std::memcpy(m_Config.further, image.further, sizeof(m_Config.further));
    m_Config.instance = static_cast<int>(m_nInstance);
    // Cleared so the driver's Init finds no earlier set to release; any earlier set was released
    // by Exit above.
    m_Config.deviceSet = nullptr;

    bool opened = ZoUSBDriver::Init(m_Config);
    // Initialised whenever a libusb context was kept, even with no device open, so Process can
    // still recount.
    m_bInitialised = m_Config.deviceSet != nullptr;
    return opened ? 1 : 0;
}

void ZoUSB::Exit() {
    if (!m_bInitialised) return;
    ZoUSBDriver::Exit(m_Config);
    m_bInitialised = false;
}

void ZoUSB::Process() {
    if (m_bInitialised) ZoUSBDriver::Process(m_Config);
}

void ZoUSB::Reset() {
    if (m_bInitialised) ZoUSBDriver::Reset(m_Config);
}

int ZoUSB::Read(unsigned char* data, unsigned length, unsigned index, unsigned endpoint) {
    // Before Init, -1 without reaching the driver.
    if (!m_bInitialised) return -1;
    return ZoUSBDriver::Read(m_Config, data, length, index, endpoint);
}

int ZoUSB::Read(unsigned char* data, unsigned length, unsigned index, unsigned endpoint,
                int& error) {
    if (!m_bInitialised) return -1;
    return ZoUSBDriver::Read(m_Config, data, length, index, endpoint, error);
}

int ZoUSB::Write(unsigned char* data, unsigned length, unsigned index, unsigned endpoint) {
    if (!m_bInitialised) return -1;
    return ZoUSBDriver::Write(m_Config, data, length, index, endpoint);
}

int ZoUSB::Write(unsigned char* data, unsigned length, unsigned index, unsigned endpoint,
                 int& error) {
    if (!m_bInitialised) return -1;
    return ZoUSBDriver::Write(m_Config, data, length, index, endpoint, error);
}

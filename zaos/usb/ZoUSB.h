// ZoUSB: the USB module node (class "ZoUSB", id 15, namespace "dev"); its factory registers
// itself before main.
//
// Init copies the vendor and product id (and the further settings) from the ZiNodeConfig, whose
// first five 64-bit words are an image of ZoUSBDriver::tConfiguration (vendor id in bytes 4-5 of
// word 0, product id in bytes 0-1 of word 1), then opens every matching device through
// ZoUSBDriver. The node is initialised while it holds a libusb context, whether or not a device
// was opened; Exit releases everything Init acquired (claimed interfaces, handles, the context)
// and may be called twice; the destructor calls it. Process recounts the matching devices
// present, with or without an open device, without opening new ones: a device plugged in after
// Init is counted, and opened by a further Init.
//
// Transfers: -1 before Init (or when libusb could not start), 0 when no device is open, -1 for a
// device index that is not open, an endpoint address that does not fit a byte or a length above
// INT_MAX (nothing is transferred), otherwise the bytes actually moved (see ZoUSBDriver).
// Thread rules: a node is used from one thread; transfers wait at most 10 ms.
#pragma once

#include "zaos/node/ZiModule.h"
#include "zaos/usb/ZoUSBDriver.h"

class ZoUSB : public ZiModule {
public:
    ZoUSB();
    ZoUSB(unsigned classId, unsigned instance, void* owner);
    ~ZoUSB() override;

    // 1 when at least one device was opened, else 0. An initialised node is first released.
    int Init(ZiNodeConfig const& config) override;
    void Exit() override;
    void Process() override;
    uint32_t GetFeatures() override { return 0; }

    int GetDeviceCount() const { return m_Config.deviceCount; }
    void Reset();
    int Read(unsigned char* data, unsigned length, unsigned index, unsigned endpoint);
    int Read(unsigned char* data, unsigned length, unsigned index, unsigned endpoint, int& error);
    int Write(unsigned char* data, unsigned length, unsigned index, unsigned endpoint);
    int Write(unsigned char* data, unsigned length, unsigned index, unsigned endpoint, int& error);

    bool IsInitialised() const { return m_bInitialised; }
    ZoUSBDriver::tConfiguration const& Configuration() const { return m_Config; }

private:
    bool m_bInitialised;
    ZoUSBDriver::tConfiguration m_Config;
};

class ZoUSBFactory : public ZoNodeFactoryOf<ZoUSB, kClassIdUSB, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoUSB"; }
    using StaticConstructor = ZoNodeFactoryStaticConstructor<ZoUSBFactory>;
    static StaticConstructor g_StaticConstructor;
};

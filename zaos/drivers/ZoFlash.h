// ZoFlash: the on-chip flash front end (class "ZoFlash", id 5, namespace "dev"), its driver
// ZoFlashDriver and its factory. No tunnel.
//
// Record: ZoFlashDriver::tConfiguration, two words. Init copies both, leaves word 0 as the node
// configuration gives it (no instance number) and returns 1.
//
// Operations forward to ZoFlashDriver; on the host each answers 0. GetPageByteSize's driver
// operation takes no record.
#pragma once

#include "zaos/drivers/ZoFrontEnd.h"

class ZoFlashDriver : public ZoHostDriver<ZoDriverConfiguration<2>> {
public:
    static int Erase(tConfiguration& config, void* address, unsigned length);
    static int Write(tConfiguration& config, void* destination, void* source, unsigned length);
    static int Read(tConfiguration& config, void* destination, void* source, unsigned length);
    static unsigned GetPageByteSize();
};

class ZoFlash : public ZoFrontEnd<ZoFlashDriver, 1, kInitKeepsWord0> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    int Erase(void* address, unsigned length) {
        return ZoFlashDriver::Erase(m_Config, address, length);
    }
    int Write(void* destination, void* source, unsigned length) {
        return ZoFlashDriver::Write(m_Config, destination, source, length);
    }
    int Read(void* destination, void* source, unsigned length) {
        return ZoFlashDriver::Read(m_Config, destination, source, length);
    }
    unsigned GetPageByteSize() { return ZoFlashDriver::GetPageByteSize(); }
};

class ZoFlashFactory : public ZoNodeFactoryOf<ZoFlash, kClassIdFlash, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoFlash"; }
};

// ZoWDT: the watchdog front end (class "ZoWDT", id 24, namespace "dev"), its driver ZoWDTDriver
// and its factory. No tunnel.
//
// Record: ZoWDTDriver::tConfiguration, two words. Init copies both, leaves word 0 as the node
// configuration gives it (no instance number) and returns 1.
//
// Operations forward to ZoWDTDriver. Host results: ResetTriggered 0 (the last reset was not the
// watchdog's); Enable, Disable and Clear do nothing.
#pragma once

#include "zaos/drivers/ZoFrontEnd.h"

class ZoWDTDriver : public ZoHostDriver<ZoDriverConfiguration<2>> {
public:
    static void Enable(tConfiguration& config);
    static void Disable(tConfiguration& config);
    static void Clear(tConfiguration& config);
    static int ResetTriggered(tConfiguration& config);
};

class ZoWDT : public ZoFrontEnd<ZoWDTDriver, 1, kInitKeepsWord0> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    void Enable() { ZoWDTDriver::Enable(m_Config); }
    void Disable() { ZoWDTDriver::Disable(m_Config); }
    void Clear() { ZoWDTDriver::Clear(m_Config); }
    int ResetTriggered() { return ZoWDTDriver::ResetTriggered(m_Config); }
};

class ZoWDTFactory : public ZoNodeFactoryOf<ZoWDT, kClassIdWDT, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoWDT"; }
};

// ZoQEI: the quadrature-encoder front end (class "ZoQEI", id 30, namespace "dev"), its driver
// ZoQEIDriver and its factory. No tunnel.
//
// Record: ZoQEIDriver::tConfiguration, six words. Init copies them, writes the instance number
// and returns 0.
//
// Operations forward to ZoQEIDriver. Host results: Read 0 (the position count); Write does
// nothing.
#pragma once

#include "zaos/drivers/ZoFrontEnd.h"

class ZoQEIDriver : public ZoHostDriver<ZoDriverConfiguration<6>> {
public:
    static int Read(tConfiguration& config);
    static void Write(tConfiguration& config, unsigned count);
};

class ZoQEI : public ZoFrontEnd<ZoQEIDriver> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    int Read() { return ZoQEIDriver::Read(m_Config); }
    void Write(unsigned count) { ZoQEIDriver::Write(m_Config, count); }
};

class ZoQEIFactory : public ZoNodeFactoryOf<ZoQEI, kClassIdQEI, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoQEI"; }
};

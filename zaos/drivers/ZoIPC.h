// ZoIPC: the inter-processor link front end (class "ZoIPC", id 37, namespace "dev"), its driver
// ZoIPCDriver and its factory. No tunnel.
//
// Record: ZoIPCDriver::tConfiguration, two words. Init copies them, writes the instance number
// and returns 0. The link has no operations beyond the node's; on the host it does nothing.
#pragma once

#include "zaos/drivers/ZoFrontEnd.h"

class ZoIPCDriver : public ZoHostDriver<ZoDriverConfiguration<2>> {
public:
    static int SetConfig(tConfiguration& config);
};

class ZoIPC : public ZoFrontEnd<ZoIPCDriver> {
public:
    using ZoFrontEnd::ZoFrontEnd;
};

class ZoIPCFactory : public ZoNodeFactoryOf<ZoIPC, kClassIdIPC, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoIPC"; }
};

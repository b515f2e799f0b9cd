// ZoInterruptTunnel: the interrupt tunnel of a device module (ZoUART, the peripheral front ends of
// zaos/drivers), as the host has it.
//
// Constructed like every tunnel (both pipes, no translator, no module, sync mode 0). Init answers
// 1, RqTransfer and every On* callback -1, GetFeatures all bits set. The host has no interrupts,
// so nothing ever signals a tunnel; the concrete tunnels (ZoUARTInterrupt, ZoSPIInterrupt, ...)
// differ only in their class and factory.
//
// Thread rules: none.
#pragma once

#include "zaos/node/ZiModuleTunnel.h"

class ZoInterruptTunnel : public ZiModuleTunnel {
public:
    using ZiModuleTunnel::ZiModuleTunnel;

    int Init(ZiNodeConfig const&) override { return 1; }
    void Exit() override {}
    void Process() override {}
    uint32_t GetFeatures() override { return 0xFFFFFFFFu; }

    int RqTransfer() override { return -1; }
    int OnInit() override { return -1; }
    int OnExit() override { return -1; }
    int OnProgress(eProgressType, int, int) override { return -1; }
    int OnReceive(eReceiveType) override { return -1; }
    int OnTransmit(eTransmitType) override { return -1; }
    int OnError(eErrorType) override { return -1; }
};

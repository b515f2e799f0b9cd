// ZoDMA: the DMA controller front end (class "ZoDMA", id 2, namespace "dev"), its driver
// ZoDMADriver, its factory, and ZoDMATunnel, its interrupt tunnel (class "ZoDMATunnel", id 27,
// namespace "tunnel").
//
// Record: ZoDMADriver::tConfiguration, ten words. Init copies them from the node configuration,
// writes the instance number into the first field and returns 0 (ZoFrontEnd). Unlike the other
// front ends, the constructor taking a class id starts the instance field at 0.
//
// Operations forward to ZoDMADriver. Host results: the queries 0, GetDMAPointerAlignment 1,
// AlignDMAPointer null; interrupt operations do nothing. UpdateDataCount belongs to the chip
// support (platform/chip).
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/node/ZoInterruptTunnel.h"
#include "zaos/drivers/ZoFrontEnd.h"

class ZoDMADriver : public ZoHostDriver<ZoDriverConfiguration<10>> {
public:
    static int GetChannelCount(tConfiguration& config);
    static int GetIndexOfDoubleBuffer(tConfiguration& config);
    // The first address at or after `buffer` that suits the controller; these two take no record.
    static unsigned char* AlignDMAPointer(unsigned char* buffer, unsigned size, unsigned alignment);
    static unsigned GetDMAPointerAlignment();
    static int PrepareTransfer(tConfiguration& config);
    static int StartTransfer(tConfiguration& config);
    static int StopTransfer(tConfiguration& config);
    static void EnableInterrupts(tConfiguration& config, unsigned interrupts,
                                 eZaosInterruptPriority preemption, eZaosInterruptPriority sub);
    static void DisableInterrupts(tConfiguration& config, unsigned interrupts);
    static void RegisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    static void UnregisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);

    // Chip support.
    static int UpdateDataCount(tConfiguration& config, unsigned count);
};

class ZoDMA : public ZoFrontEnd<ZoDMADriver> {
public:
    ZoDMA() = default;
    ZoDMA(unsigned classId, unsigned instance, void* owner) : ZoFrontEnd(classId, instance, owner) {
        m_Config.instance = 0;
    }

    int GetChannelCount() { return ZoDMADriver::GetChannelCount(m_Config); }
    int GetIndexOfDoubleBuffer() { return ZoDMADriver::GetIndexOfDoubleBuffer(m_Config); }
    unsigned char* AlignDMAPointer(unsigned char* buffer, unsigned size, unsigned alignment) {
        return ZoDMADriver::AlignDMAPointer(buffer, size, alignment);
    }
    unsigned GetDMAPointerAlignment() { return ZoDMADriver::GetDMAPointerAlignment(); }
    int PrepareTransfer() { return ZoDMADriver::PrepareTransfer(m_Config); }
    int StartTransfer() { return ZoDMADriver::StartTransfer(m_Config); }
    int StopTransfer() { return ZoDMADriver::StopTransfer(m_Config); }
    int UpdateDataCount(unsigned count) { return ZoDMADriver::UpdateDataCount(m_Config, count); }
    void EnableInterrupts(unsigned interrupts, eZaosInterruptPriority preemption,
                          eZaosInterruptPriority sub) {
        ZoDMADriver::EnableInterrupts(m_Config, interrupts, preemption, sub);
    }
    void DisableInterrupts(unsigned interrupts) {
        ZoDMADriver::DisableInterrupts(m_Config, interrupts);
    }
    void RegisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoDMADriver::RegisterInterruptCallback(m_Config, tunnel);
    }
    void UnregisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoDMADriver::UnregisterInterruptCallback(m_Config, tunnel);
    }
};

// GetFeatures answers 0. The tunnel carries a DMA front end of its own, default-constructed (so
// in no factory list) and not set as the tunnel's module.
class ZoDMATunnel : public ZoInterruptTunnel {
public:
    using ZoInterruptTunnel::ZoInterruptTunnel;

    uint32_t GetFeatures() override { return 0; }
    ZoDMA& GetDMA() { return m_DMA; }

private:
    ZoDMA m_DMA;
};

class ZoDMAFactory : public ZoNodeFactoryOf<ZoDMA, kClassIdDMA, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoDMA"; }
};

class ZoDMATunnelFactory
    : public ZoNodeFactoryOf<ZoDMATunnel, kClassIdDMATunnel, kNamespaceTunnel> {
public:
    char const* GetClassName() override { return "ZoDMATunnel"; }
};

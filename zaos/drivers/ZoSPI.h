// ZoSPI: the SPI controller front end (class "ZoSPI", id 12, namespace "dev"), its driver
// ZoSPIDriver, its factory, and ZoSPIInterrupt, its interrupt tunnel (class "ZoSPIInterrupt",
// id 28, namespace "tunnel").
//
// Record: ZoSPIDriver::tConfiguration, eight words. Init copies them, writes the instance number
// and returns 0; ChangeConfig does the same but keeps word 7 and returns 1. SetWordConfig writes
// word 1 only (no driver call); a later Init or ChangeConfig overwrites it.
//
// Operations forward to ZoSPIDriver. Host results: IOTransfer and IsCRCValid 0, IsReady 1; the
// rest, the DMA operations included, do nothing.
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/node/ZoInterruptTunnel.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoFrontEnd.h"

class ZoSPIDriver : public ZoHostDriver<ZoSerialConfiguration<8>> {
public:
    static constexpr int kKeptByChangeConfig = 7;

    static int SetConfig(tConfiguration& config);

    // Full-duplex transfer of `length` bytes with a time-out.
    static int IOTransfer(tConfiguration& config, unsigned char* receive, unsigned char* transmit,
                          unsigned length, unsigned timeout);
    static void EnableCRC(tConfiguration& config);
    static void DisableCRC(tConfiguration& config);
    static void ClearCRCError(tConfiguration& config);
    static int IsCRCValid(tConfiguration& config);
    static void CSEnable(tConfiguration& config);
    static void CSDisable(tConfiguration& config);
    static void ConfigureDMA(tConfiguration& config, ZoDMA** dma);
    static void EnableDMA(tConfiguration& config, ZoDMA** dma);
    static void DisableDMA(tConfiguration& config, ZoDMA** dma);
    static void EnableInterrupts(tConfiguration& config, unsigned interrupts,
                                 eZaosInterruptPriority preemption, eZaosInterruptPriority sub);
    static void DisableInterrupts(tConfiguration& config, unsigned interrupts);
    static void EnableChannel(tConfiguration& config);
    static void DisableChannel(tConfiguration& config);
    static void RegisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    static void UnregisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    static int IsReady(tConfiguration& config);
};

class ZoSPI : public ZoFrontEnd<ZoSPIDriver> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    int ChangeConfig(ZiNodeConfig const& config) {
        return ChangeConfigKeeping(config, ZoSPIDriver::kKeptByChangeConfig);
    }
    void SetWordConfig(int first, int second) {
        m_Config.wordConfig[0] = first;
        m_Config.wordConfig[1] = second;
    }

    int IOTransfer(unsigned char* receive, unsigned char* transmit, unsigned length,
                   unsigned timeout) {
        return ZoSPIDriver::IOTransfer(m_Config, receive, transmit, length, timeout);
    }
    void EnableCRC() { ZoSPIDriver::EnableCRC(m_Config); }
    void DisableCRC() { ZoSPIDriver::DisableCRC(m_Config); }
    void ClearCRCError() { ZoSPIDriver::ClearCRCError(m_Config); }
    int IsCRCValid() { return ZoSPIDriver::IsCRCValid(m_Config); }
    void CSEnable() { ZoSPIDriver::CSEnable(m_Config); }
    void CSDisable() { ZoSPIDriver::CSDisable(m_Config); }
    void ConfigureDMA(ZoDMA** dma) { ZoSPIDriver::ConfigureDMA(m_Config, dma); }
    void EnableDMA(ZoDMA** dma) { ZoSPIDriver::EnableDMA(m_Config, dma); }
    void DisableDMA(ZoDMA** dma) { ZoSPIDriver::DisableDMA(m_Config, dma); }
    void EnableInterrupts(unsigned interrupts, eZaosInterruptPriority preemption,
                          eZaosInterruptPriority sub) {
        ZoSPIDriver::EnableInterrupts(m_Config, interrupts, preemption, sub);
    }
    void DisableInterrupts(unsigned interrupts) {
        ZoSPIDriver::DisableInterrupts(m_Config, interrupts);
    }
    void EnableChannel() { ZoSPIDriver::EnableChannel(m_Config); }
    void DisableChannel() { ZoSPIDriver::DisableChannel(m_Config); }
    void RegisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoSPIDriver::RegisterInterruptCallback(m_Config, tunnel);
    }
    void UnregisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoSPIDriver::UnregisterInterruptCallback(m_Config, tunnel);
    }
    int IsReady() { return ZoSPIDriver::IsReady(m_Config); }
};

class ZoSPIInterrupt : public ZoInterruptTunnel {
public:
    using ZoInterruptTunnel::ZoInterruptTunnel;
};

class ZoSPIFactory : public ZoNodeFactoryOf<ZoSPI, kClassIdSPI, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoSPI"; }
};

class ZoSPIInterruptFactory
    : public ZoNodeFactoryOf<ZoSPIInterrupt, kClassIdSPIInterrupt, kNamespaceTunnel> {
public:
    char const* GetClassName() override { return "ZoSPIInterrupt"; }
};

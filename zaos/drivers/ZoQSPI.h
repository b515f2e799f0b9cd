// ZoQSPI: the quad-SPI controller front end (class "ZoQSPI", id 34, namespace "dev"), its driver
// ZoQSPIDriver, its factory, and ZoQSPIInterrupt, its interrupt tunnel (class "ZoQSPIInterrupt",
// id 35, namespace "tunnel").
//
// Record: ZoQSPIDriver::tConfiguration, nine words. Init copies them and returns 0 but, unlike
// the other front ends, leaves word 0 as the node configuration gives it; ChangeConfig keeps
// word 8, writes the instance number and returns 1. SetWordConfig writes word 1 only.
//
// Operations forward to ZoQSPIDriver. Host results: ConfigureDMA and the instruction transfers
// (WriteI, WriteIA, ReadIA, WriteIAAlt, ReadIAAlt) 0; the rest do nothing. ComputeFormat, ReadFmt
// and WriteFmt belong to the chip support (platform/chip).
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/node/ZoInterruptTunnel.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoFrontEnd.h"

class ZoQSPIDriver : public ZoHostDriver<ZoSerialConfiguration<9>> {
public:
    static constexpr int kKeptByChangeConfig = 8;

    // A transfer format (instruction, address, alternate bytes, dummy cycles, data), as the chip
    // support lays it out: ComputeFormat fills it, ReadFmt and WriteFmt follow it.
    struct tFormat {
        uint32_t fields[8];
    };

    static int SetConfig(tConfiguration& config);

    static int ConfigureDMA(tConfiguration& config, ZoDMA** dma);
    static void EnableDMA(tConfiguration& config, ZoDMA** dma);
    static void DisableDMA(tConfiguration& config, ZoDMA** dma);
    static void EnableIOInterrupt(tConfiguration& config, eZaosInterruptPriority preemption,
                                  eZaosInterruptPriority sub);
    static void DisableIOInterrupt(tConfiguration& config);
    static void EnableChannel(tConfiguration& config);
    static void DisableChannel(tConfiguration& config);
    static void RegisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    static void UnregisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    // Instruction only; instruction and address with data; the same with alternate bytes.
    static int WriteI(tConfiguration& config, unsigned instruction);
    static int WriteIA(tConfiguration& config, unsigned instruction, unsigned address,
                       unsigned char* data, unsigned length, unsigned timeout);
    static int ReadIA(tConfiguration& config, unsigned instruction, unsigned address,
                      unsigned char* data, unsigned length, unsigned timeout);
    static int WriteIAAlt(tConfiguration& config, unsigned instruction, unsigned address,
                          unsigned alternate, unsigned char* data, unsigned length,
                          unsigned timeout);
    static int ReadIAAlt(tConfiguration& config, unsigned instruction, unsigned address,
                         unsigned alternate, unsigned char* data, unsigned length,
                         unsigned timeout);

    // Chip support.
    static int ComputeFormat(tConfiguration& config, tFormat& format);
    static int ReadFmt(tConfiguration& config, tFormat const& format, unsigned instruction,
                       unsigned address, unsigned alternate, unsigned char* data, unsigned length,
                       unsigned timeout);
    static int WriteFmt(tConfiguration& config, tFormat const& format, unsigned instruction,
                        unsigned address, unsigned alternate, unsigned char* data, unsigned length,
                        unsigned timeout);
};

class ZoQSPI : public ZoFrontEnd<ZoQSPIDriver, 0, kInitKeepsWord0> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    int ChangeConfig(ZiNodeConfig const& config) {
        return ChangeConfigKeeping(config, ZoQSPIDriver::kKeptByChangeConfig);
    }
    void SetWordConfig(int first, int second) {
        m_Config.wordConfig[0] = first;
        m_Config.wordConfig[1] = second;
    }

    int ConfigureDMA(ZoDMA** dma) { return ZoQSPIDriver::ConfigureDMA(m_Config, dma); }
    void EnableDMA(ZoDMA** dma) { ZoQSPIDriver::EnableDMA(m_Config, dma); }
    void DisableDMA(ZoDMA** dma) { ZoQSPIDriver::DisableDMA(m_Config, dma); }
    void EnableIOInterrupt(eZaosInterruptPriority preemption, eZaosInterruptPriority sub) {
        ZoQSPIDriver::EnableIOInterrupt(m_Config, preemption, sub);
    }
    void DisableIOInterrupt() { ZoQSPIDriver::DisableIOInterrupt(m_Config); }
    void EnableChannel() { ZoQSPIDriver::EnableChannel(m_Config); }
    void DisableChannel() { ZoQSPIDriver::DisableChannel(m_Config); }
    void RegisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoQSPIDriver::RegisterInterruptCallback(m_Config, tunnel);
    }
    void UnregisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoQSPIDriver::UnregisterInterruptCallback(m_Config, tunnel);
    }
    int ComputeFormat(ZoQSPIDriver::tFormat& format) {
        return ZoQSPIDriver::ComputeFormat(m_Config, format);
    }
    int ReadFmt(ZoQSPIDriver::tFormat const& format, unsigned instruction, unsigned address,
                unsigned alternate, unsigned char* data, unsigned length, unsigned timeout) {
        return ZoQSPIDriver::ReadFmt(m_Config, format, instruction, address, alternate, data,
                                     length, timeout);
    }
    int WriteFmt(ZoQSPIDriver::tFormat const& format, unsigned instruction, unsigned address,
                 unsigned alternate, unsigned char* data, unsigned length, unsigned timeout) {
        return ZoQSPIDriver::WriteFmt(m_Config, format, instruction, address, alternate, data,
                                      length, timeout);
    }
    int WriteI(unsigned instruction) { return ZoQSPIDriver::WriteI(m_Config, instruction); }
    int WriteIA(unsigned instruction, unsigned address, unsigned char* data, unsigned length,
                unsigned timeout) {
        return ZoQSPIDriver::WriteIA(m_Config, instruction, address, data, length, timeout);
    }
    int ReadIA(unsigned instruction, unsigned address, unsigned char* data, unsigned length,
               unsigned timeout) {
        return ZoQSPIDriver::ReadIA(m_Config, instruction, address, data, length, timeout);
    }
    int WriteIAAlt(unsigned instruction, unsigned address, unsigned alternate, unsigned char* data,
                   unsigned length, unsigned timeout) {
        return ZoQSPIDriver::WriteIAAlt(m_Config, instruction, address, alternate, data, length,
                                        timeout);
    }
    int ReadIAAlt(unsigned instruction, unsigned address, unsigned alternate, unsigned char* data,
                  unsigned length, unsigned timeout) {
        return ZoQSPIDriver::ReadIAAlt(m_Config, instruction, address, alternate, data, length,
                                       timeout);
    }
};

class ZoQSPIInterrupt : public ZoInterruptTunnel {
public:
    using ZoInterruptTunnel::ZoInterruptTunnel;
};

class ZoQSPIFactory : public ZoNodeFactoryOf<ZoQSPI, kClassIdQSPI, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoQSPI"; }
};

class ZoQSPIInterruptFactory
    : public ZoNodeFactoryOf<ZoQSPIInterrupt, kClassIdQSPIInterrupt, kNamespaceTunnel> {
public:
    char const* GetClassName() override { return "ZoQSPIInterrupt"; }
};

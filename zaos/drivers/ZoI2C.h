// ZoI2C: the I2C controller front end (class "ZoI2C", id 17, namespace "dev"), its driver
// ZoI2CDriver, its factory, and ZoI2CInterrupt, its interrupt tunnel (class "ZoI2CInterrupt",
// id 36, namespace "tunnel").
//
// Record: ZoI2CDriver::tConfiguration, nine words. Init copies them, writes the instance number
// and returns 0; ChangeConfig does the same but keeps word 3 and returns 1. GetConfig hands out
// a copy of the whole record.
//
// Operations forward to ZoI2CDriver. Host results: transfers and IsChannelEnabled 0; channel and
// interrupt operations do nothing. DetectDevice and the DMA operations belong to the chip
// support (platform/chip).
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/node/ZoInterruptTunnel.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoFrontEnd.h"

// Every operation is static and takes the caller's record by reference, so one driver serves all
// instances and only the record tells them apart.
class ZoI2CDriver : public ZoHostDriver<ZoDriverConfiguration<9>> {
public:
    // An index into the nine-word record. ZoI2C::ChangeConfig passes this constant, so editing it
    // alone changes which word survives ChangeConfig.
    static constexpr int kKeptByChangeConfig = 3;

    static void Process(tConfiguration& config);
    static int SetConfig(tConfiguration& config);

    // Transfers to or from `device`: register address and its size in bytes, data, length,
    // time-out.
    static int BlockingRead(tConfiguration& config, unsigned short device, unsigned short address,
                            unsigned short addressSize, unsigned char* data, unsigned char length,
                            unsigned timeout);
    // As with BlockingRead, length is an unsigned char, so one call moves at most 255 bytes;
    // longer data needs several calls.
    static int BlockingWrite(tConfiguration& config, unsigned short device, unsigned short address,
                             unsigned short addressSize, unsigned char* data, unsigned char length,
                             unsigned timeout);
    static int Read(tConfiguration& config, unsigned short device, unsigned short address,
                    unsigned short addressSize, unsigned char* data, unsigned char length,
                    unsigned timeout);
    static int Write(tConfiguration& config, unsigned short device, unsigned short address,
                     unsigned short addressSize, unsigned char* data, unsigned char length,
                     unsigned timeout);
    static void EnableInterrupts(tConfiguration& config, unsigned interrupts,
                                 eZaosInterruptPriority preemption, eZaosInterruptPriority sub);
    static void DisableInterrupts(tConfiguration& config, unsigned interrupts);
    static void EnableChannel(tConfiguration& config);
    static void DisableChannel(tConfiguration& config);
    static int IsChannelEnabled(tConfiguration& config);
    static void RegisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);
    static void UnregisterInterruptCallback(tConfiguration& config, ZiModuleTunnel* tunnel);

    // Chip support.
    static int DetectDevice(tConfiguration& config, unsigned short device, unsigned timeout);
    // Unlike ZoSPI, whose DMA calls return nothing, and ZoQSPI, where only ConfigureDMA returns a
    // value, all three DMA calls here return int.
    static int ConfigureDMA(tConfiguration& config, ZoDMA** dma);
    static int EnableDMA(tConfiguration& config, ZoDMA** dma);
    static int DisableDMA(tConfiguration& config, ZoDMA** dma);
};

// Holds no state beyond the inherited m_Config. Each method hands that record to the matching
// static ZoI2CDriver call and returns that call's result unchanged.
class ZoI2C : public ZoFrontEnd<ZoI2CDriver> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    // Returns whatever ChangeConfigKeeping returns. The kept index comes from the driver constant,
    // not a literal.
    int ChangeConfig(ZiNodeConfig const& config) {
        return ChangeConfigKeeping(config, ZoI2CDriver::kKeptByChangeConfig);
    }
    // Returns the record by value, so edits to the result never reach the node; change settings
    // through ChangeConfig instead.
    ZoI2CDriver::tConfiguration GetConfig() const { return m_Config; }

    // The transfer calls add only m_Config. Device, address, address size, buffer, length and
    // time-out pass through unchanged, so data must have room for length bytes.
    int BlockingRead(unsigned short device, unsigned short address, unsigned short addressSize,
                     unsigned char* data, unsigned char length, unsigned timeout) {
        return ZoI2CDriver::BlockingRead(m_Config, device, address, addressSize, data, length,
                                         timeout);
    }
    int BlockingWrite(unsigned short device, unsigned short address, unsigned short addressSize,
                      unsigned char* data, unsigned char length, unsigned timeout) {
        return ZoI2CDriver::BlockingWrite(m_Config, device, address, addressSize, data, length,
                                          timeout);
    }
    int Read(unsigned short device, unsigned short address, unsigned short addressSize,
             unsigned char* data, unsigned char length, unsigned timeout) {
        return ZoI2CDriver::Read(m_Config, device, address, addressSize, data, length, timeout);
    }
    int Write(unsigned short device, unsigned short address, unsigned short addressSize,
              unsigned char* data, unsigned char length, unsigned timeout) {
        return ZoI2CDriver::Write(m_Config, device, address, addressSize, data, length, timeout);
    }
    int DetectDevice(unsigned short device, unsigned timeout) {
        return ZoI2CDriver::DetectDevice(m_Config, device, timeout);
    }
    int ConfigureDMA(ZoDMA** dma) { return ZoI2CDriver::ConfigureDMA(m_Config, dma); }
    int EnableDMA(ZoDMA** dma) { return ZoI2CDriver::EnableDMA(m_Config, dma); }
    int DisableDMA(ZoDMA** dma) { return ZoI2CDriver::DisableDMA(m_Config, dma); }
    void EnableInterrupts(unsigned interrupts, eZaosInterruptPriority preemption,
                          eZaosInterruptPriority sub) {
        ZoI2CDriver::EnableInterrupts(m_Config, interrupts, preemption, sub);
    }
    void DisableInterrupts(unsigned interrupts) {
        ZoI2CDriver::DisableInterrupts(m_Config, interrupts);
    }
    void EnableChannel() { ZoI2CDriver::EnableChannel(m_Config); }
    void DisableChannel() { ZoI2CDriver::DisableChannel(m_Config); }
    int IsChannelEnabled() { return ZoI2CDriver::IsChannelEnabled(m_Config); }
    // The tunnel pointer goes to the driver as is; the front end stores no copy of it.
    void RegisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoI2CDriver::RegisterInterruptCallback(m_Config, tunnel);
    }
    void UnregisterInterruptCallback(ZiModuleTunnel* tunnel) {
        ZoI2CDriver::UnregisterInterruptCallback(m_Config, tunnel);
    }
};

// Adds nothing to ZoInterruptTunnel and inherits its constructors. As a distinct type, it lets
// ZoI2CInterruptFactory register it under its own class id in the tunnel namespace.
class ZoI2CInterrupt : public ZoInterruptTunnel {
public:
    using ZoInterruptTunnel::ZoInterruptTunnel;
};

// The template arguments bind ZoI2C to kClassIdI2C in the dev namespace; only the class name is
// overridden here.
class ZoI2CFactory : public ZoNodeFactoryOf<ZoI2C, kClassIdI2C, kNamespaceDev> {
public:
    // Returns a string literal, so the pointer stays valid for the whole program.
    char const* GetClassName() override { return "ZoI2C"; }
};

class ZoI2CInterruptFactory
    : public ZoNodeFactoryOf<ZoI2CInterrupt, kClassIdI2CInterrupt, kNamespaceTunnel> {
public:
    char const* GetClassName() override { return "ZoI2CInterrupt"; }
};

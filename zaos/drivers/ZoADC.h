// ZoADC: the analogue-to-digital converter front end (class "ZoADC", id 23, namespace "dev"), its
// driver ZoADCDriver and its factory. No tunnel.
//
// Record: ZoADCDriver::tConfiguration, six words. Init copies them, writes the instance number
// and returns 1.
//
// Operations forward to ZoADCDriver. Host results: Status 3, AddTriggerReceiver -1, the other
// queries 0; callback and trigger-receiver removal do nothing. ClearStatus and the DMA operations
// belong to the chip support (platform/chip).
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoFrontEnd.h"

// Receives a converter's interrupts on a target; the host has none.
class ZiADCInterrupt {
public:
    // The virtual destructor lets a callback object be deleted through a ZiADCInterrupt pointer.
    virtual ~ZiADCInterrupt() = default;
};

// All members are static: the state an operation works on is the six-word configuration record
// passed in, never something held by the driver.
class ZoADCDriver : public ZoHostDriver<ZoDriverConfiguration<6>> {
public:
    // The values run 0 to 3 with an unsigned underlying type; DisableInterrupt takes the same kind
    // as EnableInterrupt.
    enum eInterruptType : unsigned {
        kInterruptEndOfConversion = 0,
        kInterruptEndOfSequence = 1,
        kInterruptOverrun = 2,
        kInterruptWatchdog = 3,
    };
    // Rising and falling are separate bits (1 and 2), and kTriggerBoth is their union, 3.
    enum eTriggerEdge : unsigned {
        kTriggerNone = 0,
        kTriggerRising = 1,
        kTriggerFalling = 2,
        kTriggerBoth = 3,
    };

    // The host bodies of this and the declarations down to RemoveTriggerReceiver are in ZoADC.cpp.
    static int SetChannelOrder(tConfiguration& config, int channel, int rank);
    static int Start(tConfiguration& config);
    static int Stop(tConfiguration& config);
    static int Status(tConfiguration& config);
    static int Read(tConfiguration& config, int channel);
    static int EnableInterrupt(tConfiguration& config, eInterruptType type,
                               eZaosInterruptPriority preemption, eZaosInterruptPriority sub);
    static int DisableInterrupt(tConfiguration& config, eInterruptType type);
    static void RegisterInterruptCallback(tConfiguration& config, ZiADCInterrupt* callback);
    static void UnregisterInterruptCallback(tConfiguration& config, ZiADCInterrupt* callback);
    static int AddTriggerReceiver(tConfiguration& config, int trigger, ZiNode* source,
                                  eTriggerEdge edge);
    static void RemoveTriggerReceiver(tConfiguration& config, int trigger, ZiNode* source);

    // Chip support.
    static int ClearStatus(tConfiguration& config);
    static int ConfigureDMA(tConfiguration& config, ZoDMA* dma);
    static int EnableDMA(tConfiguration& config, ZoDMA* dma);
    static int DisableDMA(tConfiguration& config, ZoDMA* dma);
};

// Each wrapper below passes the record m_Config, inherited from ZoFrontEnd, so every call acts on
// this instance's configuration and returns the driver's result unchanged.
class ZoADC : public ZoFrontEnd<ZoADCDriver, 1> {
public:
    using ZoFrontEnd::ZoFrontEnd;

    int SetChannelOrder(int channel, int rank) {
        return ZoADCDriver::SetChannelOrder(m_Config, channel, rank);
    }
    int Start() { return ZoADCDriver::Start(m_Config); }
    int Stop() { return ZoADCDriver::Stop(m_Config); }
    int Status() { return ZoADCDriver::Status(m_Config); }
    // ClearStatus links against the chip support, unlike Status above it.
    int ClearStatus() { return ZoADCDriver::ClearStatus(m_Config); }
    int Read(int channel) { return ZoADCDriver::Read(m_Config, channel); }
    int EnableInterrupt(ZoADCDriver::eInterruptType type, eZaosInterruptPriority preemption,
                        eZaosInterruptPriority sub) {
        return ZoADCDriver::EnableInterrupt(m_Config, type, preemption, sub);
    }
    int DisableInterrupt(ZoADCDriver::eInterruptType type) {
        return ZoADCDriver::DisableInterrupt(m_Config, type);
    }
    void RegisterInterruptCallback(ZiADCInterrupt* callback) {
        ZoADCDriver::RegisterInterruptCallback(m_Config, callback);
    }
    void UnregisterInterruptCallback(ZiADCInterrupt* callback) {
        ZoADCDriver::UnregisterInterruptCallback(m_Config, callback);
    }
    // On the host this returns -1.
    int AddTriggerReceiver(int trigger, ZiNode* source, ZoADCDriver::eTriggerEdge edge) {
        return ZoADCDriver::AddTriggerReceiver(m_Config, trigger, source, edge);
    }
    void RemoveTriggerReceiver(int trigger, ZiNode* source) {
        ZoADCDriver::RemoveTriggerReceiver(m_Config, trigger, source);
    }
    // The DMA object is handed to the driver as given; this class neither checks nor keeps the
    // pointer.
    int ConfigureDMA(ZoDMA* dma) { return ZoADCDriver::ConfigureDMA(m_Config, dma); }
    int EnableDMA(ZoDMA* dma) { return ZoADCDriver::EnableDMA(m_Config, dma); }
    int DisableDMA(ZoDMA* dma) { return ZoADCDriver::DisableDMA(m_Config, dma); }
};

// Ties ZoADC to the kClassIdADC and kNamespaceDev constants.
class ZoADCFactory : public ZoNodeFactoryOf<ZoADC, kClassIdADC, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoADC"; }
};

// ZoTimer: the timer and PWM unit front end (class "ZoTimer", id 19, namespace "dev"), its driver
// ZoTimerDriver and its factory. No tunnel.
//
// Record: ZoTimerDriver::tConfiguration, nine words directly after the module part (the
// supervisor reaches it there). Init copies them, writes the instance number and returns 0.
// The destructor first tells the factory it entered, while that one is still registered under
// the node's class id (Dereference).
//
// GetCountOfAvailableTimers answers how many of the chip's ZoTimerDriver::kDeviceCount timer
// units no live timer front end holds: kDeviceCount less the instance numbers in use (the mask
// of the factory registered under id 19, whichever timer asks), never below 0; kDeviceCount when
// no timer factory is registered.
//
// Other operations forward to ZoTimerDriver. Host results: GetTick, GetOverflowCount and
// GetTriggerTransmitterType 0, AddTriggerTransmitter -1; the rest do nothing. GetChannelCount,
// ConfigurePWMChannels and kDeviceCount belong to the chip support (platform/chip).
#pragma once

#include "zaos/node/ZaosInterruptPriority.h"
#include "zaos/drivers/ZoFrontEnd.h"

// Receives a timer's interrupts on a target; the host has none.
class ZiTimerInterrupt {
public:
    virtual ~ZiTimerInterrupt() = default;
};

class ZoTimerDriver : public ZoHostDriver<ZoDriverConfiguration<9>> {
public:
    static constexpr int kConfigurationWords = 9;

    enum eInterruptType : unsigned {
        kInterruptUpdate = 0,
        kInterruptCapture = 1,
        kInterruptCompare = 2,
        kInterruptTrigger = 3,
    };
    enum eTriggerType : unsigned {
        kTriggerReset = 0,
        kTriggerEnable = 1,
        kTriggerUpdate = 2,
        kTriggerCompare = 3,
    };
    enum ePWMPolarity : unsigned { kPolarityHigh = 0, kPolarityLow = 1 };

    static int SetConfig(tConfiguration& config);

    static void Start(tConfiguration& config);
    static void Stop(tConfiguration& config);
    static void StartChannel(tConfiguration& config, unsigned channel);
    static void StopChannel(tConfiguration& config, unsigned channel);
    static void SetTick(tConfiguration& config, long tick);
    static long GetTick(tConfiguration& config);
    static long GetOverflowCount(tConfiguration& config);
    static void EnableInterrupt(tConfiguration& config, unsigned type,
                                eZaosInterruptPriority preemption, eZaosInterruptPriority sub);
    static void DisableInterrupt(tConfiguration& config, eInterruptType type);
    static void RegisterInterruptCallback(tConfiguration& config, ZiTimerInterrupt* callback);
    static void UnregisterInterruptCallback(tConfiguration& config, ZiTimerInterrupt* callback);
    static int AddTriggerTransmitter(tConfiguration& config, int channel, eTriggerType type);
    static void RemoveTriggerTransmitter(tConfiguration& config, int channel);
    static int GetTriggerTransmitterType(tConfiguration& config, int channel);
    static void SetSlaveMode(tConfiguration& config, unsigned mode, unsigned trigger);

    // Chip support: the number of timer units of the chip, the channels of one unit, and the
    // PWM set-up of a range of channels.
    static int const kDeviceCount;
    static int GetChannelCount(tConfiguration& config);
    static int ConfigurePWMChannels(tConfiguration& config, unsigned channels, unsigned period,
                                    ePWMPolarity polarity);
};

class ZoTimer : public ZoFrontEnd<ZoTimerDriver> {
public:
    using ZoFrontEnd::ZoFrontEnd;
    ~ZoTimer() override { DereferenceFromFactory(); }

    int GetCountOfAvailableTimers();

    int GetChannelCount() { return ZoTimerDriver::GetChannelCount(m_Config); }
    int ConfigurePWMChannels(unsigned channels, unsigned period,
                             ZoTimerDriver::ePWMPolarity polarity) {
        return ZoTimerDriver::ConfigurePWMChannels(m_Config, channels, period, polarity);
    }
    void Start() { ZoTimerDriver::Start(m_Config); }
    void Stop() { ZoTimerDriver::Stop(m_Config); }
    void StartChannel(unsigned channel) { ZoTimerDriver::StartChannel(m_Config, channel); }
    void StopChannel(unsigned channel) { ZoTimerDriver::StopChannel(m_Config, channel); }
    void SetTick(long tick) { ZoTimerDriver::SetTick(m_Config, tick); }
    long GetTick() { return ZoTimerDriver::GetTick(m_Config); }
    long GetOverflowCount() { return ZoTimerDriver::GetOverflowCount(m_Config); }
    void EnableInterrupt(ZoTimerDriver::eInterruptType type, eZaosInterruptPriority preemption,
                         eZaosInterruptPriority sub) {
        ZoTimerDriver::EnableInterrupt(m_Config, static_cast<unsigned>(type), preemption, sub);
    }
    void DisableInterrupt(ZoTimerDriver::eInterruptType type) {
        ZoTimerDriver::DisableInterrupt(m_Config, type);
    }
    void RegisterInterruptCallback(ZiTimerInterrupt* callback) {
        ZoTimerDriver::RegisterInterruptCallback(m_Config, callback);
    }
    void UnregisterInterruptCallback(ZiTimerInterrupt* callback) {
        ZoTimerDriver::UnregisterInterruptCallback(m_Config, callback);
    }
    int AddTriggerTransmitter(int channel, ZoTimerDriver::eTriggerType type) {
        return ZoTimerDriver::AddTriggerTransmitter(m_Config, channel, type);
    }
    void RemoveTriggerTransmitter(int channel) {
        ZoTimerDriver::RemoveTriggerTransmitter(m_Config, channel);
    }
    int GetTriggerTransmitterType(int channel) {
        return ZoTimerDriver::GetTriggerTransmitterType(m_Config, channel);
    }
    void SetSlaveMode(unsigned mode, unsigned trigger) {
        ZoTimerDriver::SetSlaveMode(m_Config, mode, trigger);
    }
};

class ZoTimerFactory : public ZoNodeFactoryOf<ZoTimer, kClassIdTimer, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoTimer"; }
};

// ZoTimer: the timer and PWM unit front end (class id 19, namespace "dev").
//
// Only the node's shape is declared here: a module whose driver configuration record,
// ZoTimerDriver::tConfiguration (nine 64-bit words, the instance number first), lies directly
// after the module part. Init copies the nine words of the node configuration and writes the
// instance number into the first field.
#pragma once

#include <cstdint>
#include <cstring>

#include "zaos/ZiModule.h"
#include "zaos/ZiNode.h"

class ZoTimerDriver {
public:
    static constexpr int kConfigurationWords = 9;

    struct tConfiguration {
        uint32_t instance;
        uint32_t reserved;
        uint64_t settings[kConfigurationWords - 1];
    };
    static_assert(sizeof(tConfiguration) == kConfigurationWords * sizeof(uint64_t),
                  "the timer configuration is nine 64-bit words");
};

class ZoTimer : public ZiModule {
public:
    ZoTimer() : ZoTimer(kClassIdNone, 0, nullptr) {}
    ZoTimer(unsigned classId, unsigned instance, void* owner)
        : ZiModule(classId, instance, owner), m_Config{} {
        m_Config.instance = m_nInstance;
    }

    // Reads kConfigurationWords words of `config`.
    int Init(ZiNodeConfig const& config) override {
        std::memcpy(&m_Config, config.Words(), sizeof m_Config);
        m_Config.instance = m_nInstance;
        return 0;
    }
    void Exit() override {}
    void Process() override {}
    uint32_t GetFeatures() override { return 0; }

    ZoTimerDriver::tConfiguration* GetConfiguration() { return &m_Config; }

protected:
    ZoTimerDriver::tConfiguration m_Config;
};

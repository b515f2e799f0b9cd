// ZoFrontEnd: what every peripheral front end of zaos/drivers shares.
//
// A front end is a module node (ZiModule) that holds its own copy of its driver's configuration
// record, `TDriver::tConfiguration`, directly after the module part. The record is a run of
// 64-bit words whose first field is the 32-bit instance number of the owning front end; the
// other words are the driver's settings. The driver class (`TDriver`) has no instances: its
// static operations take the record first, and each public operation of a front end calls the
// driver operation of the same name with its own record and the caller's arguments unchanged.
//
// Init of the pattern copies the record's words from the node configuration (the first
// kConfigurationWords words; no more are read), writes the node's instance number into the first
// field (unless the class keeps word 0 as given, kInitKeepsWord0) and returns the class's fixed
// result (kInitResult). Classes that differ further override Init. Exit and Process do nothing;
// GetFeatures is the driver's. Init, Exit and Process leave the host driver's stubs of the same
// names alone (they do nothing). Front ends add no virtual operations of their own.
//
// Construction: the default constructor makes an unregistered node (class id 0) whose instance
// field is 0; the constructor taking class id, instance and owner enters the factory of that
// class id (ZiNode) and stores the instance argument in the instance field as given (-1 stays
// 0xFFFFFFFF until Init writes the node's instance number, 0).
//
// Factories (ZoNodeFactoryOf) of the front ends do not register themselves: a program adds the
// ones it uses with ZoNodeFactory::AddFactory before creating front ends by class name.
//
// Thread rules: none; a front end is used from the device program's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zaos/node/ZiModule.h"
#include "zaos/node/ZiNode.h"

// The plain configuration record of N words: the instance number, then the driver's words.
template <unsigned N>
struct ZoDriverConfiguration {
    static_assert(N >= 2, "a configuration holds the instance word and settings");
    uint32_t instance;
    uint32_t reserved;         // the rest of word 0, the driver's
    uint64_t settings[N - 1];  // settings[i] is word i + 1
};

// The record of the serial-bus front ends (SPI, quad-SPI): word 1 holds the two signed 32-bit
// word-format fields that their SetWordConfig sets, the first in its low half.
template <unsigned N>
struct ZoSerialConfiguration {
    static_assert(N >= 3, "a serial configuration holds instance, word format and settings");
    uint32_t instance;
    uint32_t reserved;
    int32_t wordConfig[2];
    uint64_t settings[N - 2];  // settings[i] is word i + 2
};

// The host stubs that the driver classes share: Init answers 0, Exit does nothing, GetFeatures
// answers 0. A driver class derives from it with its record type (all but the EtherCAT slave's,
// which belongs to the chip support entirely).
template <class TConfiguration>
class ZoHostDriver {
public:
    using tConfiguration = TConfiguration;

    static int Init(tConfiguration&) { return 0; }
    static void Exit(tConfiguration&) {}
    static uint32_t GetFeatures(tConfiguration&) { return 0; }
};

// What Init does with the record's first field.
enum eInitInstance { kInitWritesInstance, kInitKeepsWord0 };

template <class TDriver, int kInitResult = 0, eInitInstance kInitInstance = kInitWritesInstance>
class ZoFrontEnd : public ZiModule {
public:
    using tConfiguration = typename TDriver::tConfiguration;
    static constexpr unsigned kConfigurationWords = sizeof(tConfiguration) / sizeof(uint64_t);
    static constexpr int kKeepNoWord = -1;

    static_assert(sizeof(tConfiguration) % sizeof(uint64_t) == 0,
                  "a configuration record is a whole number of 64-bit words");
    static_assert(std::is_trivially_copyable_v<tConfiguration> &&
                      std::is_standard_layout_v<tConfiguration>,
                  "a configuration record is plain words");
    static_assert(offsetof(tConfiguration, instance) == 0, "the instance number comes first");

    ZoFrontEnd() : m_Config{} {}
    ZoFrontEnd(unsigned classId, unsigned instance, void* owner)
        : ZiModule(classId, instance, owner), m_Config{} {
        m_Config.instance = instance;
    }

    int Init(ZiNodeConfig const& config) override {
        CopyWords(config);
        if constexpr (kInitInstance == kInitWritesInstance) StampInstance();
        return kInitResult;
    }
    void Exit() override {}
    void Process() override {}
    uint32_t GetFeatures() override {
        if constexpr (std::is_invocable_v<decltype(&TDriver::GetFeatures), tConfiguration&>) {
            return TDriver::GetFeatures(m_Config);
        } else {
            return TDriver::GetFeatures();
        }
    }

    // The front end's own record, as the driver operations receive it.
    tConfiguration& Configuration() { return m_Config; }
    tConfiguration const& Configuration() const { return m_Config; }

protected:
    // Copies the record's words from `config`, then puts word `kept` back as it was.
    void CopyWords(ZiNodeConfig const& config, int kept = kKeepNoWord) {
        auto* words = reinterpret_cast<unsigned char*>(&m_Config);
        uint64_t keptValue = 0;
        if (kept >= 0) std::memcpy(&keptValue, words + kept * sizeof(uint64_t), sizeof keptValue);
        std::memcpy(&m_Config, config.Words(), sizeof m_Config);
        if (kept >= 0) std::memcpy(words + kept * sizeof(uint64_t), &keptValue, sizeof keptValue);
    }

    void StampInstance() { m_Config.instance = m_nInstance; }

    // ChangeConfig of the front ends that offer it: all words but `kept`, the instance number
    // into the first field; returns 1.
    int ChangeConfigKeeping(ZiNodeConfig const& config, int kept) {
        CopyWords(config, kept);
        StampInstance();
        return 1;
    }

    // Tells the factory the node entered that this instance goes away, while that factory is
    // still registered under the class id. Nothing for class id 0, an id outside the table, or
    // a factory removed or replaced since.
    void DereferenceFromFactory() {
        if (ZoNodeFactory* factory = OwnFactory()) factory->Dereference(m_nInstance);
    }

    tConfiguration m_Config;
};

// ZoEthercatSlave: the EtherCAT slave-controller front end (class "ZoEthercatSlave", id 25,
// namespace "dev"), its driver ZoEthercatSlaveDriver, its factory, and ZoEthercatSlaveInterrupt,
// its interrupt tunnel (class "ZoEthercatSlaveInterrupt", id 29, namespace "tunnel").
//
// The driver is entirely the chip support's (platform/chip): no operation has a host stub here,
// and all but SetConfig are static operations without the record.
//
// Init reads this ZiNodeConfig layout (64-bit words): words 0-9 are not read; words 10, 11, 12
// and 13 hold the addresses of four values that stay readable during Init:
//     word 10 -> a 64-bit value for record word 1
//     word 11 -> a 64-bit value for record word 2
//     word 12 -> a 32-bit value for the low half of record word 3 (the high half is kept)
//     word 13 -> a 64-bit value for record word 4
// A null address leaves its field as it was; the values may sit at any alignment. Order: the
// driver's Init (its result is not used), the four values, the instance number, then the
// driver's SetConfig with the record, whose result Init returns.
//
// Exit, Process and GetFeatures, the interrupt handlers and the process-data look-ups call the
// driver's operations of the same names.
#pragma once

#include "zaos/node/ZoInterruptTunnel.h"
#include "zaos/drivers/ZoFrontEnd.h"

class ZoEthercatSlaveDriver {
public:
    struct tConfiguration {
        uint32_t instance;
        uint32_t reserved0;
        uint64_t word1;
        uint64_t word2;
        uint32_t word3Low;
        uint32_t word3High;  // the driver's
        uint64_t word4;
        uint64_t settings[5];  // words 5-9, the driver's
    };

    // Chip support, every one.
    static int Init();
    static void Exit();
    static void Process();
    static uint32_t GetFeatures();
    static int SetConfig(tConfiguration& config);
    // Handlers of the process-data interface interrupt and of the two SYNC signals.
    static void IsrPdi();
    static void IsrSync0();
    static void IsrSync1();
    // The process-data object of an index, the variable behind an entry, and the offset of
    // entry `n` of a process-data object.
    static void* GetPDO(unsigned short index);
    static void* GetPDOVar(void* entry);
    static int GetPDOEntryOffset(void* pdo, int n);
};

class ZoEthercatSlave : public ZoFrontEnd<ZoEthercatSlaveDriver> {
public:
    // Word indices of the ZiNodeConfig layout read by Init.
    static constexpr unsigned kConfigWord1Address = 10;
    static constexpr unsigned kConfigWord2Address = 11;
    static constexpr unsigned kConfigWord3LowAddress = 12;
    static constexpr unsigned kConfigWord4Address = 13;
    static constexpr unsigned kConfigWords = 14;

    using ZoFrontEnd::ZoFrontEnd;

    int Init(ZiNodeConfig const& config) override;
    void Exit() override { ZoEthercatSlaveDriver::Exit(); }
    void Process() override { ZoEthercatSlaveDriver::Process(); }

    void IsrPdi() { ZoEthercatSlaveDriver::IsrPdi(); }
    void IsrSync0() { ZoEthercatSlaveDriver::IsrSync0(); }
    void IsrSync1() { ZoEthercatSlaveDriver::IsrSync1(); }
    void* GetPDO(unsigned short index) { return ZoEthercatSlaveDriver::GetPDO(index); }
    void* GetPDOVar(void* entry) { return ZoEthercatSlaveDriver::GetPDOVar(entry); }
    int GetPDOEntryOffset(void* pdo, int n) {
        return ZoEthercatSlaveDriver::GetPDOEntryOffset(pdo, n);
    }
};

class ZoEthercatSlaveInterrupt : public ZoInterruptTunnel {
public:
    using ZoInterruptTunnel::ZoInterruptTunnel;
};

class ZoEthercatSlaveFactory
    : public ZoNodeFactoryOf<ZoEthercatSlave, kClassIdEthercatSlave, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoEthercatSlave"; }
};

class ZoEthercatSlaveInterruptFactory
    : public ZoNodeFactoryOf<ZoEthercatSlaveInterrupt, kClassIdEthercatSlaveInterrupt,
                             kNamespaceTunnel> {
public:
    char const* GetClassName() override { return "ZoEthercatSlaveInterrupt"; }
};

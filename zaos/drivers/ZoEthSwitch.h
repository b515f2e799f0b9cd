// ZoEthSwitch: the Ethernet switch front end (class "ZoEthSwitch", id 40, namespace "dev"), its
// driver ZoEthSwitchDriver and its factory. No tunnel.
//
// Record: ZoEthSwitchDriver::tConfiguration, six words. Init copies them, writes the instance
// number and returns 0. The destructor first tells the factory registered under the node's class
// id (Dereference).
//
// Operations forward to ZoEthSwitchDriver. Host results: the 16-bit register accesses, VLAN
// entries, MIB counters and MDIO emulation 0. EnableVlanMode answers 0 without a driver call.
// The 32-bit register accesses, SetPortBasedVLAN, SetAddressAgeTime and the MAC, PHY and port
// configuration belong to the chip support (platform/chip). MACConfig, PHYConfig and PortConfig
// travel by value: what the driver does to its copy stays there.
#pragma once

#include "zaos/drivers/ZoFrontEnd.h"

class ZoEthSwitchDriver : public ZoHostDriver<ZoDriverConfiguration<6>> {
public:
    // Settings of one port's MAC, of one PHY, and of a switch port, as the chip support reads
    // them.
    struct MACConfig {
        unsigned speedMbps;
        unsigned fullDuplex;
        unsigned flowControl;
    };
    struct PHYConfig {
        unsigned speedMbps;
        unsigned fullDuplex;
        unsigned autoNegotiation;
    };
    struct PortConfig {
        unsigned port;
        unsigned enabled;
        unsigned learning;
        unsigned defaultVlan;
    };
    // The MIB counters of one port.
    struct _tEthSwitchMib {
        unsigned long counters[32];
    };

    static int ReadRegister(tConfiguration& config, unsigned short address, unsigned char& value);
    static int ReadRegister(tConfiguration& config, unsigned short address, unsigned short& value);
    static int ReadRegister(tConfiguration& config, unsigned short address, unsigned& value);
    static int WriteRegister(tConfiguration& config, unsigned short address, unsigned char value);
    static int WriteRegister(tConfiguration& config, unsigned short address, unsigned short value);
    static int WriteRegister(tConfiguration& config, unsigned short address, unsigned value);
    static int ReadRegisters(tConfiguration& config, unsigned short address, unsigned short count,
                             unsigned char* values);
    static int ReadMibCounters(tConfiguration& config, unsigned char port, _tEthSwitchMib& mib);
    static int ReadMibCounter(tConfiguration& config, unsigned char port, unsigned short counter,
                              unsigned long& value);
    static int ToggleVlanMode(tConfiguration& config, unsigned char enable);
    static int WriteVlanEntry(tConfiguration& config, unsigned short vlan, unsigned ports);
    static int ReadVlanEntry(tConfiguration& config, unsigned short vlan, unsigned& ports);
    static int DeleteVlanEntry(tConfiguration& config, unsigned short vlan);
    static int EmulateMDIOPhyRead(tConfiguration& config, unsigned reg, unsigned* value);
    static int EmulateMDIOPhyWrite(tConfiguration& config, unsigned reg, unsigned value);

    // Chip support.
    static int ReadRegister(tConfiguration& config, unsigned device, unsigned address,
                            unsigned* value);
    static int WriteRegister(tConfiguration& config, unsigned device, unsigned address,
                             unsigned& value);
    static int SetPortBasedVLAN(tConfiguration& config, unsigned char port, unsigned members);
    static int SetAddressAgeTime(tConfiguration& config, unsigned char seconds);
    static int ConfigureMAC(tConfiguration& config, unsigned port, MACConfig mac);
    static int ConfigurePHY(tConfiguration& config, unsigned phy, PHYConfig settings);
    static int ConfigurePort(tConfiguration& config, PortConfig port);
    static int GetPHYConfiguration(tConfiguration& config, unsigned phy, PHYConfig* settings);
};

class ZoEthSwitch : public ZoFrontEnd<ZoEthSwitchDriver> {
public:
    using MACConfig = ZoEthSwitchDriver::MACConfig;
    using PHYConfig = ZoEthSwitchDriver::PHYConfig;
    using PortConfig = ZoEthSwitchDriver::PortConfig;

    using ZoFrontEnd::ZoFrontEnd;
    ~ZoEthSwitch() override { DereferenceFromFactory(); }

    int ReadRegister(unsigned device, unsigned address, unsigned* value) {
        return ZoEthSwitchDriver::ReadRegister(m_Config, device, address, value);
    }
    int WriteRegister(unsigned device, unsigned address, unsigned& value) {
        return ZoEthSwitchDriver::WriteRegister(m_Config, device, address, value);
    }
    int ReadRegister(unsigned short address, unsigned char& value) {
        return ZoEthSwitchDriver::ReadRegister(m_Config, address, value);
    }
    int ReadRegister(unsigned short address, unsigned short& value) {
        return ZoEthSwitchDriver::ReadRegister(m_Config, address, value);
    }
    int WriteRegister(unsigned short address, unsigned char value) {
        return ZoEthSwitchDriver::WriteRegister(m_Config, address, value);
    }
    int WriteRegister(unsigned short address, unsigned short value) {
        return ZoEthSwitchDriver::WriteRegister(m_Config, address, value);
    }
    int ReadRegisters(unsigned short address, unsigned short count, unsigned char* values) {
        return ZoEthSwitchDriver::ReadRegisters(m_Config, address, count, values);
    }
    int ReadMibCounters(unsigned char port, ZoEthSwitchDriver::_tEthSwitchMib& mib) {
        return ZoEthSwitchDriver::ReadMibCounters(m_Config, port, mib);
    }
    int EnableVlanMode() { return 0; }
    int WriteVlanEntry(unsigned short vlan, unsigned ports) {
        return ZoEthSwitchDriver::WriteVlanEntry(m_Config, vlan, ports);
    }
    int ReadVlanEntry(unsigned short vlan, unsigned& ports) {
        return ZoEthSwitchDriver::ReadVlanEntry(m_Config, vlan, ports);
    }
    int DeleteVlanEntry(unsigned short vlan) {
        return ZoEthSwitchDriver::DeleteVlanEntry(m_Config, vlan);
    }
    int EmulateMDIOPhyRead(unsigned reg, unsigned* value) {
        return ZoEthSwitchDriver::EmulateMDIOPhyRead(m_Config, reg, value);
    }
    int EmulateMDIOPhyWrite(unsigned reg, unsigned value) {
        return ZoEthSwitchDriver::EmulateMDIOPhyWrite(m_Config, reg, value);
    }
    int SetPortBasedVLAN(unsigned char port, unsigned members) {
        return ZoEthSwitchDriver::SetPortBasedVLAN(m_Config, port, members);
    }
    int SetAddressAgeTime(unsigned char seconds) {
        return ZoEthSwitchDriver::SetAddressAgeTime(m_Config, seconds);
    }
    int ConfigureMAC(unsigned port, MACConfig mac) {
        return ZoEthSwitchDriver::ConfigureMAC(m_Config, port, mac);
    }
    int ConfigurePHY(unsigned phy, PHYConfig settings) {
        return ZoEthSwitchDriver::ConfigurePHY(m_Config, phy, settings);
    }
    int ConfigurePort(PortConfig port) { return ZoEthSwitchDriver::ConfigurePort(m_Config, port); }
    int GetPHYConfiguration(unsigned phy, PHYConfig* settings) {
        return ZoEthSwitchDriver::GetPHYConfiguration(m_Config, phy, settings);
    }
};

class ZoEthSwitchFactory : public ZoNodeFactoryOf<ZoEthSwitch, kClassIdEthSwitch, kNamespaceDev> {
public:
    char const* GetClassName() override { return "ZoEthSwitch"; }
};

/*
 * Gives ZoEthSwitchDriver host versions of the register, MIB, VLAN and MDIO operations that
 * ZoEthSwitch forwards to; each ignores its record and arguments and answers 0.
 */
#include "zaos/drivers/ZoEthSwitch.h"

// Host stubs: this machine has no Ethernet switch.

int ZoEthSwitchDriver::ReadRegister(tConfiguration&, unsigned short, unsigned char&) {
    // Nothing is written to `value`, so the caller's variable keeps what it held and should be set
    // beforehand.
    return 0;
}
int ZoEthSwitchDriver::ReadRegister(tConfiguration&, unsigned short, unsigned short&) {
    return 0;
}
int ZoEthSwitchDriver::ReadRegister(tConfiguration&, unsigned short, unsigned&) {
    return 0;
}
int ZoEthSwitchDriver::WriteRegister(tConfiguration&, unsigned short, unsigned char) {
    return 0;
}
int ZoEthSwitchDriver::WriteRegister(tConfiguration&, unsigned short, unsigned short) {
    return 0;
}
int ZoEthSwitchDriver::WriteRegister(tConfiguration&, unsigned short, unsigned) {
    return 0;
}
int ZoEthSwitchDriver::ReadRegisters(tConfiguration&, unsigned short, unsigned short,
                                     unsigned char*) {
    // `values` is never written, whatever `count` is, so the buffer keeps its contents.
    return 0;
}
int ZoEthSwitchDriver::ReadMibCounters(tConfiguration&, unsigned char, _tEthSwitchMib&) {
    // The 32 counters in `mib` stay as the caller left them.
    return 0;
}
int ZoEthSwitchDriver::ReadMibCounter(tConfiguration&, unsigned char, unsigned short,
                                      unsigned long&) {
    return 0;
}
int ZoEthSwitchDriver::ToggleVlanMode(tConfiguration&, unsigned char) {
    return 0;
}
int ZoEthSwitchDriver::WriteVlanEntry(tConfiguration&, unsigned short, unsigned) {
    return 0;
}
int ZoEthSwitchDriver::ReadVlanEntry(tConfiguration&, unsigned short, unsigned&) {
    return 0;
}
int ZoEthSwitchDriver::DeleteVlanEntry(tConfiguration&, unsigned short) {
    return 0;
}
int ZoEthSwitchDriver::EmulateMDIOPhyRead(tConfiguration&, unsigned, unsigned*) {
    // `value` is never dereferenced, so a null pointer passes here.
    return 0;
}
int ZoEthSwitchDriver::EmulateMDIOPhyWrite(tConfiguration&, unsigned, unsigned) {
    return 0;
}

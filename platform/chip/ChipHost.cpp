// The chip support of this Linux host: the per-chip driver operations that the peripheral front
// ends call, as fixed values. There is no such hardware here; every operation does nothing and
// answers 0 (null for addresses). The timer count is that of a nominal chip with four timer
// units, so that a program counting free units behaves on the host as on a small target.
#include "zaos/drivers/ZoADC.h"
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoEthSwitch.h"
#include "zaos/drivers/ZoEthercatSlave.h"
#include "zaos/drivers/ZoEthernet.h"
#include "zaos/drivers/ZoI2C.h"
#include "zaos/drivers/ZoQSPI.h"
#include "zaos/drivers/ZoTimer.h"

int ZoDMADriver::UpdateDataCount(tConfiguration&, unsigned) {
    return 0;
}

int ZoEthernetDriver::SendUDPFrame(tConfiguration&, ZoSocket::tNetAddr const&,
                                   ZoSocket::tNetAddr const&, unsigned short, unsigned char*,
                                   unsigned) {
    return 0;
}

int ZoI2CDriver::DetectDevice(tConfiguration&, unsigned short, unsigned) {
    return 0;
}
int ZoI2CDriver::ConfigureDMA(tConfiguration&, ZoDMA**) {
    return 0;
}
int ZoI2CDriver::EnableDMA(tConfiguration&, ZoDMA**) {
    return 0;
}
int ZoI2CDriver::DisableDMA(tConfiguration&, ZoDMA**) {
    return 0;
}

int ZoQSPIDriver::ComputeFormat(tConfiguration&, tFormat&) {
    return 0;
}
int ZoQSPIDriver::ReadFmt(tConfiguration&, tFormat const&, unsigned, unsigned, unsigned,
                          unsigned char*, unsigned, unsigned) {
    return 0;
}
int ZoQSPIDriver::WriteFmt(tConfiguration&, tFormat const&, unsigned, unsigned, unsigned,
                           unsigned char*, unsigned, unsigned) {
    return 0;
}

int const ZoTimerDriver::kDeviceCount = 4;
int ZoTimerDriver::GetChannelCount(tConfiguration&) {
    return 0;
}
int ZoTimerDriver::ConfigurePWMChannels(tConfiguration&, unsigned, unsigned, ePWMPolarity) {
    return 0;
}

int ZoEthSwitchDriver::ReadRegister(tConfiguration&, unsigned, unsigned, unsigned*) {
    return 0;
}
int ZoEthSwitchDriver::WriteRegister(tConfiguration&, unsigned, unsigned, unsigned&) {
    return 0;
}
int ZoEthSwitchDriver::SetPortBasedVLAN(tConfiguration&, unsigned char, unsigned) {
    return 0;
}
int ZoEthSwitchDriver::SetAddressAgeTime(tConfiguration&, unsigned char) {
    return 0;
}
int ZoEthSwitchDriver::ConfigureMAC(tConfiguration&, unsigned, MACConfig) {
    return 0;
}
int ZoEthSwitchDriver::ConfigurePHY(tConfiguration&, unsigned, PHYConfig) {
    return 0;
}
int ZoEthSwitchDriver::ConfigurePort(tConfiguration&, PortConfig) {
    return 0;
}
int ZoEthSwitchDriver::GetPHYConfiguration(tConfiguration&, unsigned, PHYConfig*) {
    return 0;
}

int ZoEthercatSlaveDriver::Init() {
    return 0;
}
void ZoEthercatSlaveDriver::Exit() {}
void ZoEthercatSlaveDriver::Process() {}
uint32_t ZoEthercatSlaveDriver::GetFeatures() {
    return 0;
}
int ZoEthercatSlaveDriver::SetConfig(tConfiguration&) {
    return 0;
}
void ZoEthercatSlaveDriver::IsrPdi() {}
void ZoEthercatSlaveDriver::IsrSync0() {}
void ZoEthercatSlaveDriver::IsrSync1() {}
void* ZoEthercatSlaveDriver::GetPDO(unsigned short) {
    return nullptr;
}
void* ZoEthercatSlaveDriver::GetPDOVar(void*) {
    return nullptr;
}
int ZoEthercatSlaveDriver::GetPDOEntryOffset(void*, int) {
    return 0;
}

int ZoADCDriver::ClearStatus(tConfiguration&) {
    return 0;
}
int ZoADCDriver::ConfigureDMA(tConfiguration&, ZoDMA*) {
    return 0;
}
int ZoADCDriver::EnableDMA(tConfiguration&, ZoDMA*) {
    return 0;
}
int ZoADCDriver::DisableDMA(tConfiguration&, ZoDMA*) {
    return 0;
}

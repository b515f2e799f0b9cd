// The chip support of this Linux host: the per-chip driver operations that the peripheral front
// ends call, as fixed values. There is no such hardware here; every operation does nothing and
// answers 0 (null for addresses).
#include "zaos/drivers/ZoDMA.h"
#include "zaos/drivers/ZoEthercatSlave.h"
#include "zaos/drivers/ZoI2C.h"
#include "zaos/drivers/ZoQSPI.h"

int ZoDMADriver::UpdateDataCount(tConfiguration&, unsigned) {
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

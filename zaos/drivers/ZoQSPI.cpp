/*
 * Host versions of every ZoQSPIDriver call, for a machine without a quad-SPI controller. Each one
 * ignores all its arguments, including the record, and either returns 0 or does nothing, so calls
 * through ZoQSPI work on the host but never touch the data buffers.
 */
#include "zaos/drivers/ZoQSPI.h"

// Host stubs: this machine has no quad-SPI controller.

int ZoQSPIDriver::SetConfig(tConfiguration&) {
    return 0;
}
int ZoQSPIDriver::ConfigureDMA(tConfiguration&, ZoDMA**) {
    return 0;
}
void ZoQSPIDriver::EnableDMA(tConfiguration&, ZoDMA**) {}
void ZoQSPIDriver::DisableDMA(tConfiguration&, ZoDMA**) {}
void ZoQSPIDriver::EnableIOInterrupt(tConfiguration&, eZaosInterruptPriority,
                                     eZaosInterruptPriority) {}
void ZoQSPIDriver::DisableIOInterrupt(tConfiguration&) {}
void ZoQSPIDriver::EnableChannel(tConfiguration&) {}
void ZoQSPIDriver::DisableChannel(tConfiguration&) {}
void ZoQSPIDriver::RegisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
void ZoQSPIDriver::UnregisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
int ZoQSPIDriver::WriteI(tConfiguration&, unsigned) {
    return 0;
}
int ZoQSPIDriver::WriteIA(tConfiguration&, unsigned, unsigned, unsigned char*, unsigned, unsigned) {
    return 0;
}
// ReadIA and ReadIAAlt return 0 without writing to data, so the caller's buffer keeps whatever it
// held before the call.
int ZoQSPIDriver::ReadIA(tConfiguration&, unsigned, unsigned, unsigned char*, unsigned, unsigned) {
    return 0;
}
int ZoQSPIDriver::WriteIAAlt(tConfiguration&, unsigned, unsigned, unsigned, unsigned char*,
                             unsigned, unsigned) {
    return 0;
}
int ZoQSPIDriver::ReadIAAlt(tConfiguration&, unsigned, unsigned, unsigned, unsigned char*, unsigned,
                            unsigned) {
    return 0;
}

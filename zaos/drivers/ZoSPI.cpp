/*
 * Host versions of every ZoSPIDriver call. Each one ignores its arguments, including the record,
 * and returns a fixed value or does nothing, so calls through ZoSPI run on the host.
 */
#include "zaos/drivers/ZoSPI.h"

// Host stubs: this machine has no SPI controller.

int ZoSPIDriver::SetConfig(tConfiguration&) {
    return 0;
}
// The receive buffer is left unchanged and transmit is never read.
int ZoSPIDriver::IOTransfer(tConfiguration&, unsigned char*, unsigned char*, unsigned, unsigned) {
    return 0;
}
void ZoSPIDriver::EnableCRC(tConfiguration&) {}
void ZoSPIDriver::DisableCRC(tConfiguration&) {}
void ZoSPIDriver::ClearCRCError(tConfiguration&) {}
// Returns 0 whether or not EnableCRC was called, since EnableCRC records nothing.
int ZoSPIDriver::IsCRCValid(tConfiguration&) {
    return 0;
}
void ZoSPIDriver::CSEnable(tConfiguration&) {}
void ZoSPIDriver::CSDisable(tConfiguration&) {}
void ZoSPIDriver::ConfigureDMA(tConfiguration&, ZoDMA**) {}
void ZoSPIDriver::EnableDMA(tConfiguration&, ZoDMA**) {}
void ZoSPIDriver::DisableDMA(tConfiguration&, ZoDMA**) {}
void ZoSPIDriver::EnableInterrupts(tConfiguration&, unsigned, eZaosInterruptPriority,
                                   eZaosInterruptPriority) {}
void ZoSPIDriver::DisableInterrupts(tConfiguration&, unsigned) {}
void ZoSPIDriver::EnableChannel(tConfiguration&) {}
void ZoSPIDriver::DisableChannel(tConfiguration&) {}
void ZoSPIDriver::RegisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
void ZoSPIDriver::UnregisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
// The only stub here that returns 1, so a loop that polls IsReady ends on its first call.
int ZoSPIDriver::IsReady(tConfiguration&) {
    return 1;
}

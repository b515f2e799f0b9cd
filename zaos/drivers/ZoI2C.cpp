/*
 * Host build of the I2C driver: each call ignores its configuration record and arguments, nothing
 * is stored between calls, and every int result is 0.
 */
#include "zaos/drivers/ZoI2C.h"

// Host stubs: this machine has no I2C controller.

void ZoI2CDriver::Process(tConfiguration&) {}
int ZoI2CDriver::SetConfig(tConfiguration&) {
    return 0;
}
// The buffer is never touched, so after a read it still holds whatever the caller put there; the
// same holds for the non-blocking Read.
int ZoI2CDriver::BlockingRead(tConfiguration&, unsigned short, unsigned short, unsigned short,
                              unsigned char*, unsigned char, unsigned) {
    return 0;
}
int ZoI2CDriver::BlockingWrite(tConfiguration&, unsigned short, unsigned short, unsigned short,
                               unsigned char*, unsigned char, unsigned) {
    return 0;
}
int ZoI2CDriver::Read(tConfiguration&, unsigned short, unsigned short, unsigned short,
                      unsigned char*, unsigned char, unsigned) {
    return 0;
}
int ZoI2CDriver::Write(tConfiguration&, unsigned short, unsigned short, unsigned short,
                       unsigned char*, unsigned char, unsigned) {
    return 0;
}
void ZoI2CDriver::EnableInterrupts(tConfiguration&, unsigned, eZaosInterruptPriority,
                                   eZaosInterruptPriority) {}
void ZoI2CDriver::DisableInterrupts(tConfiguration&, unsigned) {}
void ZoI2CDriver::EnableChannel(tConfiguration&) {}
void ZoI2CDriver::DisableChannel(tConfiguration&) {}
// Reports 0 even after EnableChannel, because no call records the channel state.
int ZoI2CDriver::IsChannelEnabled(tConfiguration&) {
    return 0;
}
// The tunnel pointer is not kept, so it is never called back.
void ZoI2CDriver::RegisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
void ZoI2CDriver::UnregisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}

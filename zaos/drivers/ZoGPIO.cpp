/*
 * Host build of the GPIO driver behind ZoGPIO: every call ignores its port, pin and line
 * arguments, writes and settings change nothing, and each query returns a fixed value.
 */
#include "zaos/drivers/ZoGPIO.h"

// Host stubs: this machine has no pins of its own.

uint32_t ZoGPIODriver::GetFeatures() {
    return 0;
}
void ZoGPIODriver::PortWrite(unsigned, unsigned) {}
unsigned ZoGPIODriver::PortRead(unsigned) {
    return 0;
}
void ZoGPIODriver::PinWrite(unsigned, unsigned, unsigned) {}
unsigned ZoGPIODriver::PinRead(unsigned, unsigned) {
    return 0;
}
int ZoGPIODriver::SetPinDirection(unsigned, unsigned, ePinDirection) {
    return 0;
}
int ZoGPIODriver::GetPinDirection(unsigned, unsigned) {
    // 6 is none of the ePinDirection values 0 to 4, so a caller that maps this result onto the
    // enum must allow for it.
    return 6;
}
void ZoGPIODriver::SetDebounce(unsigned, unsigned, unsigned) {}
int ZoGPIODriver::EnableInterrupt(unsigned, unsigned, unsigned, eInterruptType, eInterruptDetail,
                                  eZaosInterruptPriority, eZaosInterruptPriority) {
    return 0;
}
int ZoGPIODriver::DisableInterrupt(unsigned, unsigned, unsigned) {
    return 0;
}
int ZoGPIODriver::PeekInterrupt(unsigned, unsigned, unsigned) {
    return 0;
}
// The pointer is not kept, so no callback ever runs.
void ZoGPIODriver::RegisterInterruptCallback(ZiGPIOInterrupt*, unsigned, unsigned) {}
void ZoGPIODriver::UnregisterInterruptCallback(ZiGPIOInterrupt*, unsigned, unsigned) {}

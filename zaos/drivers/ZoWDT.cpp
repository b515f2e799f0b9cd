#include "zaos/drivers/ZoWDT.h"

// Host stubs: this machine has no watchdog of its own.

void ZoWDTDriver::Enable(tConfiguration&) {}
void ZoWDTDriver::Disable(tConfiguration&) {}
void ZoWDTDriver::Clear(tConfiguration&) {}
int ZoWDTDriver::ResetTriggered(tConfiguration&) {
    return 0;
}

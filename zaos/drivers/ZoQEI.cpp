#include "zaos/drivers/ZoQEI.h"

// Host stubs: this machine has no encoder interface.

int ZoQEIDriver::Read(tConfiguration&) {
    return 0;
}
void ZoQEIDriver::Write(tConfiguration&, unsigned) {}

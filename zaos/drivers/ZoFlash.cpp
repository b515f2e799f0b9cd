#include "zaos/drivers/ZoFlash.h"

// Host stubs: this machine has no on-chip flash.

int ZoFlashDriver::Erase(tConfiguration&, void*, unsigned) {
    return 0;
}
int ZoFlashDriver::Write(tConfiguration&, void*, void*, unsigned) {
    return 0;
}
int ZoFlashDriver::Read(tConfiguration&, void*, void*, unsigned) {
    return 0;
}
unsigned ZoFlashDriver::GetPageByteSize() {
    return 0;
}

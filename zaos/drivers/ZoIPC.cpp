#include "zaos/drivers/ZoIPC.h"

// Host stub: this machine has no second processor to link to.

int ZoIPCDriver::SetConfig(tConfiguration&) {
    return 0;
}

// ZoSupervisor: supervision of the device program's timer; a placeholder on the host.
#pragma once

#include "zaos/drivers/ZoTimer.h"

class ZoSupervisor {
public:
    virtual ~ZoSupervisor() {}

    // The address of the timer node's driver configuration record (null for a null timer).
    // Reads nothing of the record and calls nothing of the node.
    static ZoTimerDriver::tConfiguration* GetTimerConfig(ZoTimer* timer);
};

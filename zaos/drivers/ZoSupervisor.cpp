/*
 * Maps a timer node to its record's address, passing null through.
 */
#include "zaos/drivers/ZoSupervisor.h"

ZoTimerDriver::tConfiguration* ZoSupervisor::GetTimerConfig(ZoTimer* timer) {
    return timer != nullptr ? &timer->Configuration() : nullptr;
}

/*
 * Returns a pointer to a timer's driver configuration, or null when no timer is given.
 */
#include "zaos/ZoSupervisor.h"

ZoTimerDriver::tConfiguration* ZoSupervisor::GetTimerConfig(ZoTimer* timer) {
    return timer != nullptr ? &timer->Configuration() : nullptr;
}

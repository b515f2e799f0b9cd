/*
 * Counts free timer units from the timer factory's instance mask. Every other timer driver call is
 * a host stub that ignores its arguments and returns a fixed value or does nothing.
 */
#include "zaos/drivers/ZoTimer.h"

#include <bitset>

int ZoTimer::GetCountOfAvailableTimers() {
    int used = 0;
    if (ZoNodeFactory* factory = ZoNodeFactory::g_pFactories[kClassIdTimer]) {
        // Each set bit of the mask is one instance number in use; for example, a mask of 0b1011
        // gives 3 used.
        used = static_cast<int>(std::bitset<64>(factory->GetInstanceMask()).count());
    }
    int const available = ZoTimerDriver::kDeviceCount - used;
    // With kDeviceCount 4 and 3 units used, this returns 1. If more instances exist than units, it
    // returns 0 instead of a negative number.
    return available > 0 ? available : 0;
}

// Host stubs: this machine has no timer unit.

int ZoTimerDriver::SetConfig(tConfiguration&) {
    return 0;
}
void ZoTimerDriver::Start(tConfiguration&) {}
void ZoTimerDriver::Stop(tConfiguration&) {}
void ZoTimerDriver::StartChannel(tConfiguration&, unsigned) {}
void ZoTimerDriver::StopChannel(tConfiguration&, unsigned) {}
void ZoTimerDriver::SetTick(tConfiguration&, long) {}
long ZoTimerDriver::GetTick(tConfiguration&) {
    return 0;
}
long ZoTimerDriver::GetOverflowCount(tConfiguration&) {
    return 0;
}
void ZoTimerDriver::EnableInterrupt(tConfiguration&, unsigned, eZaosInterruptPriority,
                                    eZaosInterruptPriority) {}
void ZoTimerDriver::DisableInterrupt(tConfiguration&, eInterruptType) {}
void ZoTimerDriver::RegisterInterruptCallback(tConfiguration&, ZiTimerInterrupt*) {}
void ZoTimerDriver::UnregisterInterruptCallback(tConfiguration&, ZiTimerInterrupt*) {}
int ZoTimerDriver::AddTriggerTransmitter(tConfiguration&, int, eTriggerType) {
    // The only stub that returns a negative value; the others return 0.
    return -1;
}
void ZoTimerDriver::RemoveTriggerTransmitter(tConfiguration&, int) {}
int ZoTimerDriver::GetTriggerTransmitterType(tConfiguration&, int) {
    return 0;
}
void ZoTimerDriver::SetSlaveMode(tConfiguration&, unsigned, unsigned) {}

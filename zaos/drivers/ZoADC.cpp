/*
 * Gives the converter driver's static operations bodies that touch no hardware. None of them reads
 * or writes the configuration record, so calls made through ZoADC leave it as Init filled it,
 * whatever channel, rank, trigger or priority is passed.
 */
#include "zaos/drivers/ZoADC.h"

// Host stubs: this machine has no converter.

int ZoADCDriver::SetChannelOrder(tConfiguration&, int, int) {
    return 0;
}
int ZoADCDriver::Start(tConfiguration&) {
    return 0;
}
int ZoADCDriver::Stop(tConfiguration&) {
    return 0;
}
int ZoADCDriver::Status(tConfiguration&) {
    // Fixed, whatever Start or Stop did before.
    return 3;
}
int ZoADCDriver::Read(tConfiguration&, int) {
    return 0;
}
int ZoADCDriver::EnableInterrupt(tConfiguration&, eInterruptType, eZaosInterruptPriority,
                                 eZaosInterruptPriority) {
    return 0;
}
int ZoADCDriver::DisableInterrupt(tConfiguration&, eInterruptType) {
    return 0;
}
void ZoADCDriver::RegisterInterruptCallback(tConfiguration&, ZiADCInterrupt*) {}
void ZoADCDriver::UnregisterInterruptCallback(tConfiguration&, ZiADCInterrupt*) {}
int ZoADCDriver::AddTriggerReceiver(tConfiguration&, int, ZiNode*, eTriggerEdge) {
    // This is the only negative result among these bodies; the source node is not stored anywhere.
    return -1;
}
void ZoADCDriver::RemoveTriggerReceiver(tConfiguration&, int, ZiNode*) {}

/*
 * DMA driver bodies for a machine with no controller: the counts and the transfer calls return 0,
 * the interrupt and callback calls do nothing, and no configuration record is read or written.
 */
#include "zaos/drivers/ZoDMA.h"

// Host stubs: this machine has no DMA controller.

int ZoDMADriver::GetChannelCount(tConfiguration&) {
    return 0;
}
int ZoDMADriver::GetIndexOfDoubleBuffer(tConfiguration&) {
    return 0;
}
unsigned char* ZoDMADriver::AlignDMAPointer(unsigned char*, unsigned, unsigned) {
    // Returns null rather than any address inside the given buffer.
    return nullptr;
}
unsigned ZoDMADriver::GetDMAPointerAlignment() {
    // An alignment of 1 means that any address already meets it.
    return 1;
}
int ZoDMADriver::PrepareTransfer(tConfiguration&) {
    return 0;
}
int ZoDMADriver::StartTransfer(tConfiguration&) {
    return 0;
}
int ZoDMADriver::StopTransfer(tConfiguration&) {
    return 0;
}
void ZoDMADriver::EnableInterrupts(tConfiguration&, unsigned, eZaosInterruptPriority,
                                   eZaosInterruptPriority) {}
void ZoDMADriver::DisableInterrupts(tConfiguration&, unsigned) {}
void ZoDMADriver::RegisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}
void ZoDMADriver::UnregisterInterruptCallback(tConfiguration&, ZiModuleTunnel*) {}

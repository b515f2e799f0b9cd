/*
 * Driver for a build without device access: Init clears the descriptor and stores the index, so
 * every Update copies the same all-zero state.
 */
#include "zaos/drivers/ZoSixense.h"

bool ZoSixenseDrv::Init(int index, tSixenseDescriptor& descriptor) {
    descriptor = tSixenseDescriptor{};
    descriptor.index = index;
    return true;
}

void ZoSixenseDrv::Exit(tSixenseDescriptor&) {}

bool ZoSixenseDrv::IsConnected(tSixenseDescriptor&) {
    return false;
}

void ZoSixenseDrv::Update(tSixenseDescriptor&) {}

void ZoSixense::Update(ZoSixenseDrv::tZaosSixenseState& state) {
    ZoSixenseDrv::Update(m_Descriptor);
    state = m_Descriptor.state;
}

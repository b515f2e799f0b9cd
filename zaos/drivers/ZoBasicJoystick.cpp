/*
 * Joystick driver bodies for a build with no device access: Init and IsConnected report false, and
 * the other calls do nothing.
 */
#include "zaos/drivers/ZoBasicJoystick.h"

bool ZoBasicJoystickDrv::Init(int, tBasicJoystickDescriptor&) {
    return false;
}

void ZoBasicJoystickDrv::Exit(tBasicJoystickDescriptor&) {}

bool ZoBasicJoystickDrv::IsConnected(tBasicJoystickDescriptor&) {
    return false;
}

void ZoBasicJoystickDrv::Vibrate(tBasicJoystickDescriptor&, float, float) {}

void ZoBasicJoystickDrv::Update(tBasicJoystickDescriptor&) {}

void ZoBasicJoystick::Update(ZoBasicJoystickDrv::tBasicJoystickState& state) {
    // The driver's refresh runs first, so the copy below sees anything it wrote; here the state
    // stays as the constructor zeroed it.
    ZoBasicJoystickDrv::Update(m_Descriptor);
    state = m_Descriptor.state;
}

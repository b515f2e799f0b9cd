// ZoBasicJoystick: reader of a plain joystick, a thin object over the driver class
// ZoBasicJoystickDrv and the descriptor it holds.
//
// This build has no joystick device access: `Init` refuses (false), the reader never connects,
// and `Update` hands out the descriptor's state record, which stays all zero. A driver that
// fills the record keeps its size (12 bytes) and the results of the operations. For game
// controllers see ZoGamepad.
// Thread rules: none; one thread uses a reader. Nothing is printed, nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

class ZoBasicJoystickDrv {
public:
    // The joystick's state: 12 bytes whose layout belongs to the device driver.
    struct tBasicJoystickState {
        uint32_t words[3];
    };

    struct tBasicJoystickDescriptor {
        uint8_t reserved[12];  // for the device driver; nothing writes it here
        tBasicJoystickState state;
    };

    // False: there is no device to open.
    static bool Init(int index, tBasicJoystickDescriptor& descriptor);
    static void Exit(tBasicJoystickDescriptor& descriptor);
    // False: there is no device to connect.
    static bool IsConnected(tBasicJoystickDescriptor& descriptor);
    // Rumble; nothing to drive here.
    static void Vibrate(tBasicJoystickDescriptor& descriptor, float left, float right);
    // Refreshes the descriptor's state from the device; nothing to read here.
    static void Update(tBasicJoystickDescriptor& descriptor);
};

static_assert(sizeof(ZoBasicJoystickDrv::tBasicJoystickState) == 12,
              "the joystick state is 12 bytes");
static_assert(offsetof(ZoBasicJoystickDrv::tBasicJoystickDescriptor, state) == 12,
              "the state follows the 12 reserved bytes");

class ZoBasicJoystick {
public:
    ZoBasicJoystick() : m_Descriptor{} {}
    virtual ~ZoBasicJoystick() = default;

    bool Init(int index) { return ZoBasicJoystickDrv::Init(index, m_Descriptor); }
    void Exit() { ZoBasicJoystickDrv::Exit(m_Descriptor); }
    bool IsConnected() { return ZoBasicJoystickDrv::IsConnected(m_Descriptor); }
    void Vibrate(float left, float right) {
        ZoBasicJoystickDrv::Vibrate(m_Descriptor, left, right);
    }
    // Copies the descriptor's state into `state`.
    void Update(ZoBasicJoystickDrv::tBasicJoystickState& state);

private:
    ZoBasicJoystickDrv::tBasicJoystickDescriptor m_Descriptor;
};

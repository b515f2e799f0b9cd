// ZoGamepad: the state of one game controller through SDL2, polled from the application's loop.
//
// `Init` starts SDL's joystick and game-controller subsystems (reference-counted, so an
// application that uses SDL itself keeps its own share). For that start only it tells SDL to
// leave SIGINT and SIGTERM alone, unless SDL_HINT_NO_SIGNAL_HANDLERS is already set (by the
// environment or the application) or the application started SDL first (then SDL's handlers turn
// them into quit events, left in the queue for it); the hint is reset right after, so SDL started
// later by the application behaves as the application asks. `IsConnected` updates SDL's
// joysticks (also when the application turned joystick events or SDL's automatic joystick
// updates off), pumps SDL's events, takes the joystick and game-controller ones out of the
// queue, follows pads being plugged in and out and opens a pad when none is open: the open pad
// is closed only when it is itself unplugged (its joystick instance leaves), and then, in the
// same call, a pad still present is opened, if any (Which pad, below). `Update` samples the open
// pad into a ZoGamepadState.
// `Exit` closes the pad and releases what `Init` took, also from a destructor that runs after
// main returns; the destructor releases nothing, so call `Exit` first. A reader owns what `Init`
// took: it moves (the source is left as never initialised) and cannot be copied; a descriptor
// of the functions below is not to be copied either. The reader uses its controller only while
// SDL still has it open: after the application's SDL_Quit, the pad counts as unplugged, and
// `Update`, `IsConnected` and `Exit` never hand SDL the controller it freed. An application that
// starts SDL again after its SDL_Quit exits its readers first: `Exit` gives up one share of
// SDL's pad subsystems, which would then be the application's new one.
//
// Which pad: a reader that lost its pad (it was unplugged) waits for it: when a pad with that
// pad's joystick GUID is present and free, it opens that one (the `index`-th game controller if
// that is one, else the first). Otherwise it opens the `index`-th game controller among the
// joystick devices present (0 = the first; a negative index counts as 0) and waits while there is
// none. It never takes a pad another reader of the process holds open or waits for (a pad with
// the GUID another reader lost, also before that reader noticed the loss): when the `index`-th
// is such a pad, it opens the first game controller that is not, and waits while there is none.
// So readers whose pads (of different models) dropped out together each get their own back in
// whatever order they return; pads of one model share a GUID and are told apart by `index`
// only. A reader waits for its lost pad until it opens another or exits; a single reader moves
// on to any pad present. Joysticks that SDL does not know as game controllers are never opened.
//
// The sample: axes and buttons as SDL reports them after the last `IsConnected` (which updates
// the joysticks), in the bit layout of the XInput gamepad (eButton). Sticks -32768..32767,
// triggers 0..32767. The dead zones are stored and reported only; nothing is filtered. Every
// sample of every pad in the process takes the next number of one 32-bit packet counter.
//
// Errors: only `Init` reports one (false, and "Could not initialize gamepad system: <SDL
// error>" on standard output). A pad that cannot be opened leaves the reader waiting.
// Thread rules: one thread polls the pads. `IsConnected` removes every joystick and
// game-controller event from SDL's queue, so the application cannot read those; its other
// events stay.
#pragma once

#include <cstdint>

class ZoGamepadDrv {
public:
    // Button bits of ZoGamepadState::buttons; 0x0400 and 0x0800 are never set (the guide
    // button is not read).
    enum eButton : uint16_t {
        kDpadUp = 0x0001,
        kDpadDown = 0x0002,
        kDpadLeft = 0x0004,
        kDpadRight = 0x0008,
        kStart = 0x0010,
        kBack = 0x0020,
        kLeftThumb = 0x0040,
        kRightThumb = 0x0080,
        kLeftShoulder = 0x0100,
        kRightShoulder = 0x0200,
        kA = 0x1000,
        kB = 0x2000,
        kX = 0x4000,
        kY = 0x8000,
    };

    // One sample of a pad, in the field order of ZoGamepadState.
    struct tPadState {
        uint32_t packetNumber;  // from the packet counter shared by every pad
        uint16_t buttons;       // eButton bits
        int16_t leftTrigger;
        int16_t rightTrigger;
        int16_t leftThumbX;
        int16_t leftThumbY;
        int16_t rightThumbX;
        int16_t rightThumbY;
        uint16_t deadzone1;  // as given to SetDeadzone
        uint16_t deadzone2;
    };

    // The open SDL controller and its joystick GUID; exists from Init to Exit.
    struct tControllerRecord;

    // One per pad. Zero-initialise it before the first Init.
    struct tGamepadDescriptor {
        tControllerRecord* controllerRecord;  // null before Init, after a failed Init and Exit
        int padIndex;                         // as given to Init
        tPadState padState;                   // the last sample and the dead zones
        uint8_t cachedGuid[16];               // the GUID of the last pad opened
    };

    // Releases a previous Init, zeroes the descriptor and starts SDL's joystick and
    // game-controller subsystems; false (with a line on standard output) when SDL fails.
    static bool Init(int index, tGamepadDescriptor& descriptor);
    // Closes the pad and releases what Init took; nothing without a successful Init.
    static void Exit(tGamepadDescriptor& descriptor);
    // Closes the open pad when it was unplugged, opens a pad when none is open (and caches its
    // GUID); true while one is open.
    static bool IsConnected(tGamepadDescriptor& descriptor);
    // Samples the open pad into padState; nothing while none is open.
    static void Update(tGamepadDescriptor& descriptor);
    static void SetDeadzone(tGamepadDescriptor& descriptor, uint16_t deadzone1, uint16_t deadzone2);
    // Rumble is not driven.
    static void Vibrate(tGamepadDescriptor& descriptor, float left, float right);
    // Refreshes cachedGuid from the open pad; keeps the last GUID while none is open.
    static void GetUuid(tGamepadDescriptor& descriptor);
};

// What the application receives. `Update` fills the fields it inherits and leaves the object's
// own identity alone, so the record may be subclassed.
class ZoGamepadState : public ZoGamepadDrv::tPadState {
public:
    ZoGamepadState() : tPadState{} {}
    virtual ~ZoGamepadState() = default;
};

class ZoGamepad {
public:
    ZoGamepad() : m_Descriptor{} {}
    virtual ~ZoGamepad() = default;
    ZoGamepad(ZoGamepad const&) = delete;
    ZoGamepad& operator=(ZoGamepad const&) = delete;
    ZoGamepad(ZoGamepad&& other) noexcept;
    // Exits this reader first.
    ZoGamepad& operator=(ZoGamepad&& other) noexcept;

    bool Init(int index) { return ZoGamepadDrv::Init(index, m_Descriptor); }
    void Exit() { ZoGamepadDrv::Exit(m_Descriptor); }
    bool IsConnected() { return ZoGamepadDrv::IsConnected(m_Descriptor); }
    // Samples the open pad, then copies the last values into `state` (also without a pad: the
    // values of the last sample, zero before the first, and the dead zones).
    void Update(ZoGamepadState& state);
    void SetDeadzone(unsigned short deadzone1, unsigned short deadzone2) {
        ZoGamepadDrv::SetDeadzone(m_Descriptor, deadzone1, deadzone2);
    }
    // Writes the 16-byte joystick GUID of the pad: the open one, else the last one seen, else
    // zeros. Nothing is written to a null `uuid`.
    void GetUuid(unsigned char* uuid);
    void Vibrate(float left, float right) { ZoGamepadDrv::Vibrate(m_Descriptor, left, right); }

private:
    ZoGamepadDrv::tGamepadDescriptor m_Descriptor;
};

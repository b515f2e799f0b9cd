#include "zaos/drivers/ZoGamepad.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct ZoGamepadDrv::tControllerRecord {
    SDL_GameController* controller;  // null while none is open
    SDL_JoystickGUID guid;           // of the open pad, zero while none is open
    SDL_JoystickID instanceId;       // of the open pad, as removal events name it
};

namespace {

using tControllerRecord = ZoGamepadDrv::tControllerRecord;

constexpr Uint32 kSubsystems = SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
static_assert(kSubsystems == 0x2200, "joystick and game controller");

// The joystick and game-controller events, the only ones IsConnected takes from SDL's queue.
constexpr Uint32 kFirstPadEvent = SDL_JOYAXISMOTION;
constexpr Uint32 kLastPadEvent = SDL_FINGERDOWN - 1;

// One sequence for every pad of the process.
std::atomic<uint32_t> g_PacketCounter{0};

struct tButtonBit {
    SDL_GameControllerButton button;
    uint16_t bit;
};

// Every SDL button but the guide button.
constexpr tButtonBit kButtonBits[] = {
    {SDL_CONTROLLER_BUTTON_A, ZoGamepadDrv::kA},
    {SDL_CONTROLLER_BUTTON_B, ZoGamepadDrv::kB},
    {SDL_CONTROLLER_BUTTON_X, ZoGamepadDrv::kX},
    {SDL_CONTROLLER_BUTTON_Y, ZoGamepadDrv::kY},
    {SDL_CONTROLLER_BUTTON_BACK, ZoGamepadDrv::kBack},
    {SDL_CONTROLLER_BUTTON_START, ZoGamepadDrv::kStart},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, ZoGamepadDrv::kLeftThumb},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, ZoGamepadDrv::kRightThumb},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, ZoGamepadDrv::kLeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, ZoGamepadDrv::kRightShoulder},
    {SDL_CONTROLLER_BUTTON_DPAD_UP, ZoGamepadDrv::kDpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, ZoGamepadDrv::kDpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, ZoGamepadDrv::kDpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, ZoGamepadDrv::kDpadRight},
};

// The pads the readers of this process hold open, by joystick instance id (SDL never hands an
// id out twice, so the id of a pad that left blocks nothing).
class HeldPads {
public:
    bool Holds(SDL_JoystickID id) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::find(m_Ids.begin(), m_Ids.end(), id) != m_Ids.end();
    }
    void Take(SDL_JoystickID id) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Ids.push_back(id);
    }
    void Give(SDL_JoystickID id) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto const held = std::find(m_Ids.begin(), m_Ids.end(), id);
        if (held != m_Ids.end()) m_Ids.erase(held);
    }

private:
    std::mutex m_Mutex;
    std::vector<SDL_JoystickID> m_Ids;
};

// Never destroyed: readers held by objects of static duration are exited after main returns.
HeldPads& TheHeldPads() {
    static HeldPads* const held = new HeldPads;
    return *held;
}

void Close(tControllerRecord& record) {
    if (record.controller != nullptr) {
        SDL_GameControllerClose(record.controller);
        TheHeldPads().Give(record.instanceId);
    }
    record = tControllerRecord{};
}

// The device to open: the index-th game controller present when no other reader holds it; when
// another reader does, the first game controller no reader holds; -1 when there is none.
int ChooseDevice(int index) {
    int skip = index < 0 ? 0 : index;
    int firstFree = -1;
    bool indexHeld = false;
    int const devices = SDL_NumJoysticks();
    for (int device = 0; device < devices; ++device) {
        if (!SDL_IsGameController(device)) continue;
        bool const held = TheHeldPads().Holds(SDL_JoystickGetDeviceInstanceID(device));
        if (!held && firstFree < 0) firstFree = device;
        if (skip-- != 0) continue;
        if (!held) return device;
        indexHeld = true;
    }
    return indexHeld ? firstFree : -1;
}

bool Open(tControllerRecord& record, int index) {
    int const device = ChooseDevice(index);
    if (device < 0) return false;
    record.controller = SDL_GameControllerOpen(device);
    if (record.controller == nullptr) return false;
    SDL_Joystick* const joystick = SDL_GameControllerGetJoystick(record.controller);
    record.guid = SDL_JoystickGetGUID(joystick);
    record.instanceId = SDL_JoystickInstanceID(joystick);
    TheHeldPads().Take(record.instanceId);
    return true;
}

}  // namespace

bool ZoGamepadDrv::Init(int index, tGamepadDescriptor& descriptor) {
    Exit(descriptor);
    descriptor = tGamepadDescriptor{};
    // Otherwise SDL turns SIGINT and SIGTERM into quit events, which a program that reads no
    // SDL events never sees: it would no longer stop. The environment still decides when it sets
    // the hint.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(kSubsystems) != 0) {
        std::printf("Could not initialize gamepad system: %s\n", SDL_GetError());
        return false;
    }
    descriptor.controllerRecord = new (std::nothrow) tControllerRecord{};
    if (descriptor.controllerRecord == nullptr) {
        SDL_QuitSubSystem(kSubsystems);
        return false;
    }
    descriptor.padIndex = index;
    return true;
}

void ZoGamepadDrv::Exit(tGamepadDescriptor& descriptor) {
    tControllerRecord* const record = descriptor.controllerRecord;
    if (record == nullptr) return;
    Close(*record);
    SDL_QuitSubSystem(kSubsystems);
    delete record;
    descriptor.controllerRecord = nullptr;
}

bool ZoGamepadDrv::IsConnected(tGamepadDescriptor& descriptor) {
    tControllerRecord* const record = descriptor.controllerRecord;
    if (record == nullptr) return false;

    // Only the removal of the open pad closes it: other readers' pads come and go.
    // Other events (a quit event from SDL's signal handlers among them) stay for the application.
    bool ownRemoved = false;
    SDL_Event event;
    SDL_PumpEvents();
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, kFirstPadEvent, kLastPadEvent) > 0) {
        if (event.type == SDL_CONTROLLERDEVICEREMOVED && record->controller != nullptr &&
            event.cdevice.which == record->instanceId) {
            ownRemoved = true;
        }
    }
    // Another reader may have drained the removal: a detached handle would only read zeros.
    if (record->controller != nullptr &&
        (ownRemoved || !SDL_GameControllerGetAttached(record->controller))) {
        Close(*record);
    }
    if (record->controller != nullptr) return true;
    if (!Open(*record, descriptor.padIndex)) return false;
    GetUuid(descriptor);  // known after an unplug, even when nobody asked while it was open
    return true;
}

void ZoGamepadDrv::Update(tGamepadDescriptor& descriptor) {
    tControllerRecord const* const record = descriptor.controllerRecord;
    if (record == nullptr || record->controller == nullptr) return;
    SDL_GameController* const pad = record->controller;
    tPadState& state = descriptor.padState;
    state.packetNumber = g_PacketCounter.fetch_add(1, std::memory_order_relaxed);
    state.leftTrigger = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT);
    state.rightTrigger = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
    state.leftThumbX = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX);
    state.leftThumbY = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_LEFTY);
    state.rightThumbX = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTX);
    state.rightThumbY = SDL_GameControllerGetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY);
    uint16_t buttons = 0;
    for (tButtonBit const& entry : kButtonBits) {
        if (SDL_GameControllerGetButton(pad, entry.button) != 0) buttons |= entry.bit;
    }
    state.buttons = buttons;
}

void ZoGamepadDrv::SetDeadzone(tGamepadDescriptor& descriptor, uint16_t deadzone1,
                               uint16_t deadzone2) {
    descriptor.padState.deadzone1 = deadzone1;
    descriptor.padState.deadzone2 = deadzone2;
}

void ZoGamepadDrv::Vibrate(tGamepadDescriptor&, float, float) {}

void ZoGamepadDrv::GetUuid(tGamepadDescriptor& descriptor) {
    tControllerRecord const* const record = descriptor.controllerRecord;
    if (record == nullptr || record->controller == nullptr) return;
    static_assert(sizeof record->guid.data == sizeof descriptor.cachedGuid, "16-byte GUID");
    std::memcpy(descriptor.cachedGuid, record->guid.data, sizeof descriptor.cachedGuid);
}

ZoGamepad::ZoGamepad(ZoGamepad&& other) noexcept : m_Descriptor(other.m_Descriptor) {
    other.m_Descriptor = ZoGamepadDrv::tGamepadDescriptor{};
}

ZoGamepad& ZoGamepad::operator=(ZoGamepad&& other) noexcept {
    if (this != &other) {
        Exit();
        m_Descriptor = other.m_Descriptor;
        other.m_Descriptor = ZoGamepadDrv::tGamepadDescriptor{};
    }
    return *this;
}

void ZoGamepad::Update(ZoGamepadState& state) {
    ZoGamepadDrv::Update(m_Descriptor);
    static_cast<ZoGamepadDrv::tPadState&>(state) = m_Descriptor.padState;
}

void ZoGamepad::GetUuid(unsigned char* uuid) {
    ZoGamepadDrv::GetUuid(m_Descriptor);
    if (uuid != nullptr) std::memcpy(uuid, m_Descriptor.cachedGuid, sizeof m_Descriptor.cachedGuid);
}

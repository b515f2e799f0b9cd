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
    SDL_GameController* controller;  // null while none is open; SDL may free it (SDL_Quit)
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

bool SameGuid(SDL_JoystickGUID const& a, SDL_JoystickGUID const& b) {
    return std::memcmp(a.data, b.data, sizeof a.data) == 0;
}

// A game controller present, by its device index.
struct tPresentPad {
    int device;
    SDL_JoystickID id;
    SDL_JoystickGUID guid;
};

std::vector<tPresentPad> PresentPads() {
    std::vector<tPresentPad> pads;
    int const devices = SDL_NumJoysticks();
    for (int device = 0; device < devices; ++device) {
        if (!SDL_IsGameController(device)) continue;
        pads.push_back(
            {device, SDL_JoystickGetDeviceInstanceID(device), SDL_JoystickGetDeviceGUID(device)});
    }
    return pads;
}

// Every reader of the process (from Init to Exit) with the pad it holds open or waits for: the
// pad it last held, until it opens another. SDL never hands a joystick instance id out twice, so
// a pad that left and came back is a new device; its GUID tells whose it was.
class Readers {
public:
    void Enter(tControllerRecord const* reader) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Readers.push_back({reader, false, -1, SDL_JoystickGUID{}});
    }
    void Leave(tControllerRecord const* reader) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Readers.erase(std::remove_if(m_Readers.begin(), m_Readers.end(),
                                       [&](tReader const& r) { return r.reader == reader; }),
                        m_Readers.end());
    }
    void Hold(tControllerRecord const* reader, SDL_JoystickID id, SDL_JoystickGUID guid) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (tReader* const r = Find(reader)) *r = {reader, true, id, guid};
    }
    // The reader lost its pad: it waits for a pad of that GUID.
    void Lose(tControllerRecord const* reader) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (tReader* const r = Find(reader)) r->open = false;
    }

    // The device the reader opens, or -1: its own pad (the GUID it lost) when that is back;
    // otherwise the index-th game controller present, when no other reader holds it or waits
    // for it; when another one does, the first game controller that no other reader holds or
    // waits for.
    int Choose(tControllerRecord const* reader, int index) {
        std::vector<tPresentPad> const pads = PresentPads();
        std::lock_guard<std::mutex> lock(m_Mutex);
        tReader const* const self = Find(reader);
        size_t const wanted = static_cast<size_t>(index < 0 ? 0 : index);
        int own = -1;
        for (size_t i = 0; i < pads.size(); ++i) {
            if (Held(pads[i].id) || self == nullptr || !Awaits(*self, pads[i].guid, pads)) continue;
            if (i == wanted) return pads[i].device;
            if (own < 0) own = pads[i].device;
        }
        if (own >= 0) return own;
        if (wanted >= pads.size()) return -1;
        auto const free = [&](tPresentPad const& pad) {
            if (Held(pad.id)) return false;
            return std::none_of(m_Readers.begin(), m_Readers.end(), [&](tReader const& r) {
                return &r != self && Awaits(r, pad.guid, pads);
            });
        };
        if (free(pads[wanted])) return pads[wanted].device;
        for (tPresentPad const& pad : pads) {
            if (free(pad)) return pad.device;
        }
        return -1;
    }

private:
    struct tReader {
        tControllerRecord const* reader;
        bool open;              // holds the pad `id` open
        SDL_JoystickID id;      // the pad held or last held, -1 before the first
        SDL_JoystickGUID guid;  // its GUID
    };

    tReader* Find(tControllerRecord const* reader) {
        for (tReader& r : m_Readers) {
            if (r.reader == reader) return &r;
        }
        return nullptr;
    }
    bool Held(SDL_JoystickID id) const {
        for (tReader const& r : m_Readers) {
            if (r.open && r.id == id) return true;
        }
        return false;
    }
    // The reader lost a pad of this GUID and has opened none since: it closed it, or has not
    // noticed yet that it is gone (no longer present).
    static bool Awaits(tReader const& r, SDL_JoystickGUID const& guid,
                       std::vector<tPresentPad> const& pads) {
        if (r.id < 0 || !SameGuid(r.guid, guid)) return false;
        return !r.open || std::none_of(pads.begin(), pads.end(),
                                       [&](tPresentPad const& p) { return p.id == r.id; });
    }

    std::mutex m_Mutex;
    std::vector<tReader> m_Readers;
};

// Never destroyed: readers held by objects of static duration are exited after main returns.
Readers& TheReaders() {
    static Readers* const readers = new Readers;
    return *readers;
}

// The reader's controller while SDL still has it open: the program's SDL_Quit frees it.
SDL_GameController* Live(tControllerRecord const& record) {
    if (record.controller == nullptr) return nullptr;
    SDL_GameController* const live = SDL_GameControllerFromInstanceID(record.instanceId);
    return live == record.controller ? live : nullptr;
}

// Closes the open pad (when SDL has not freed it already); the reader waits for it.
void Close(tControllerRecord& record) {
    if (record.controller == nullptr) return;
    if (SDL_GameController* const live = Live(record)) SDL_GameControllerClose(live);
    TheReaders().Lose(&record);
    record = tControllerRecord{};
}

bool Open(tControllerRecord& record, int index) {
    int const device = TheReaders().Choose(&record, index);
    if (device < 0) return false;
    record.controller = SDL_GameControllerOpen(device);
    if (record.controller == nullptr) return false;
    SDL_Joystick* const joystick = SDL_GameControllerGetJoystick(record.controller);
    record.guid = SDL_JoystickGetGUID(joystick);
    record.instanceId = SDL_JoystickInstanceID(joystick);
    TheReaders().Hold(&record, record.instanceId, record.guid);
    return true;
}

// Starts SDL's pad subsystems. Unless the environment or the program set the hint, SDL is told
// to leave SIGINT and SIGTERM alone for this start only (a program that reads no SDL events would
// no longer stop); the hint is reset afterwards, so a later start of SDL by the program gets
// SDL's default.
bool StartSdl() {
    bool const hinted = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS) != nullptr;
    if (!hinted) SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    bool const started = SDL_InitSubSystem(kSubsystems) == 0;
    if (!hinted) SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    return started;
}

}  // namespace

bool ZoGamepadDrv::Init(int index, tGamepadDescriptor& descriptor) {
    Exit(descriptor);
    descriptor = tGamepadDescriptor{};
    if (!StartSdl()) {
        std::printf("Could not initialize gamepad system: %s\n", SDL_GetError());
        return false;
    }
    descriptor.controllerRecord = new (std::nothrow) tControllerRecord{};
    if (descriptor.controllerRecord == nullptr) {
        SDL_QuitSubSystem(kSubsystems);
        return false;
    }
    TheReaders().Enter(descriptor.controllerRecord);
    descriptor.padIndex = index;
    return true;
}

void ZoGamepadDrv::Exit(tGamepadDescriptor& descriptor) {
    tControllerRecord* const record = descriptor.controllerRecord;
    if (record == nullptr) return;
    Close(*record);
    TheReaders().Leave(record);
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
    // SDL's pump updates the joysticks only while the program leaves joystick events on and
    // automatic updates allowed; without an update the pad would keep reading its last values.
    SDL_JoystickUpdate();
    SDL_PumpEvents();
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, kFirstPadEvent, kLastPadEvent) > 0) {
        if (event.type == SDL_CONTROLLERDEVICEREMOVED && record->controller != nullptr &&
            event.cdevice.which == record->instanceId) {
            ownRemoved = true;
        }
    }
    // Another reader may have drained the removal: a detached handle would only read zeros. A
    // controller SDL freed (the program quit SDL) is gone as well.
    SDL_GameController* const live = Live(*record);
    if (record->controller != nullptr &&
        (ownRemoved || live == nullptr || !SDL_GameControllerGetAttached(live))) {
        Close(*record);
    }
    if (record->controller != nullptr) return true;
    if (!Open(*record, descriptor.padIndex)) return false;
    GetUuid(descriptor);  // known after an unplug, even when nobody asked while it was open
    return true;
}

void ZoGamepadDrv::Update(tGamepadDescriptor& descriptor) {
    tControllerRecord const* const record = descriptor.controllerRecord;
    SDL_GameController* const pad = record == nullptr ? nullptr : Live(*record);
    if (pad == nullptr) return;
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

// The game-controller reader on SDL's virtual joysticks, headless. Each test holds its own share
// of SDL's joystick and game-controller subsystems, as an application using SDL would, and
// plugs virtual pads in and out; the reader sees them as real ones.
#include "zaos/drivers/ZoGamepad.h"

#include "zaos/tests/ChildProcess.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr Uint32 kSubsystems = SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;

// A virtual pad of six axes and fifteen buttons; its device index, or -1.
int AttachPad(SDL_JoystickType type, Uint16 vendor = 0, Uint16 product = 0) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = static_cast<Uint16>(type);
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.vendor_id = vendor;
    desc.product_id = product;
    return SDL_JoystickAttachVirtualEx(&desc);
}

// A virtual joystick that the test drives through a joystick handle of its own.
struct VirtualPad {
    SDL_Joystick* joystick = nullptr;
    SDL_JoystickID id = -1;

    void Axis(int axis, Sint16 value) const { SDL_JoystickSetVirtualAxis(joystick, axis, value); }
    void Button(int button, bool down) const {
        SDL_JoystickSetVirtualButton(joystick, button, down ? SDL_PRESSED : SDL_RELEASED);
    }
    std::vector<uint8_t> Guid() const {
        SDL_JoystickGUID const guid = SDL_JoystickGetGUID(joystick);
        return {guid.data, guid.data + sizeof guid.data};
    }
};

// Gives every block SDL allocates from now on a mapping of its own, made unreadable when SDL
// frees it and never reused: a later read of a freed block stops the process with SIGSEGV, also
// inside SDL, where AddressSanitizer does not look. Blocks SDL allocated before are left to the
// allocator that made them. For a forked child: the mappings are never given back.
class GuardedSdlAllocations {
public:
    static void Install() {
        GuardedSdlAllocations& self = The();
        SDL_GetMemoryFunctions(&self.m_Malloc, &self.m_Calloc, &self.m_Realloc, &self.m_Free);
        SDL_SetMemoryFunctions(Malloc, Calloc, Realloc, Free);
    }

private:
    static constexpr size_t kHeader = 16;  // keeps the block's size, and its alignment

    static GuardedSdlAllocations& The() {
        static GuardedSdlAllocations* const self = new GuardedSdlAllocations;
        return *self;
    }
    static size_t Span(size_t size) {
        size_t const page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        return (size + kHeader + page - 1) / page * page;
    }
    static void* Malloc(size_t size) {
        void* const map =
            mmap(nullptr, Span(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return nullptr;
        std::memcpy(map, &size, sizeof size);
        void* const block = static_cast<char*>(map) + kHeader;
        std::lock_guard<std::mutex> lock(The().m_Mutex);
        The().m_Blocks.insert(block);
        return block;
    }
    static void* Calloc(size_t count, size_t size) {
        if (size != 0 && count > SIZE_MAX / size) return nullptr;
        return Malloc(count * size);  // fresh mappings are zero
    }
    // The size of one of our blocks, or false for a block of the earlier allocator.
    static bool Ours(void* block, size_t& size) {
        std::lock_guard<std::mutex> lock(The().m_Mutex);
        if (The().m_Blocks.count(block) == 0) return false;
        std::memcpy(&size, static_cast<char*>(block) - kHeader, sizeof size);
        return true;
    }
    static void* Realloc(void* block, size_t size) {
        size_t old = 0;
        if (block == nullptr) return Malloc(size);
        if (!Ours(block, old)) return The().m_Realloc(block, size);
        void* const grown = Malloc(size);
        if (grown == nullptr) return nullptr;
        std::memcpy(grown, block, std::min(old, size));
        Free(block);
        return grown;
    }
    static void Free(void* block) {
        size_t size = 0;
        if (block == nullptr) return;
        if (!Ours(block, size)) return The().m_Free(block);
        {
            std::lock_guard<std::mutex> lock(The().m_Mutex);
            The().m_Blocks.erase(block);
        }
        mprotect(static_cast<char*>(block) - kHeader, Span(size), PROT_NONE);
    }

    std::mutex m_Mutex;
    std::set<void*> m_Blocks;
    SDL_malloc_func m_Malloc = nullptr;
    SDL_calloc_func m_Calloc = nullptr;
    SDL_realloc_func m_Realloc = nullptr;
    SDL_free_func m_Free = nullptr;
};

class ZoGamepadVirtual : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(kSubsystems), 0) << SDL_GetError(); }

    void TearDown() override {
        for (ZoGamepad& reader : readers) reader.Exit();
        for (VirtualPad& pad : pads) Unplug(pad);
        SDL_QuitSubSystem(kSubsystems);
        SDL_Quit();
    }

    // Six axes and fifteen buttons, which SDL maps one to one onto a game controller. Pads of
    // one model (vendor and product id) share a GUID; other models have GUIDs of their own.
    VirtualPad& Plug(SDL_JoystickType type = SDL_JOYSTICK_TYPE_GAMECONTROLLER, Uint16 vendor = 0,
                     Uint16 product = 0) {
        int const device = AttachPad(type, vendor, product);
        EXPECT_GE(device, 0) << SDL_GetError();
        VirtualPad pad;
        pad.joystick = SDL_JoystickOpen(device);
        EXPECT_NE(pad.joystick, nullptr) << SDL_GetError();
        pad.id = SDL_JoystickInstanceID(pad.joystick);
        pads.push_back(pad);
        return pads.back();
    }

    void Unplug(VirtualPad& pad) {
        if (pad.joystick == nullptr) return;
        for (int device = 0; device < SDL_NumJoysticks(); ++device) {
            if (SDL_JoystickGetDeviceInstanceID(device) == pad.id) {
                SDL_JoystickDetachVirtual(device);
                break;
            }
        }
        SDL_JoystickClose(pad.joystick);
        pad.joystick = nullptr;
    }

    ZoGamepad& Reader(int index = 0) {
        readers.emplace_back();
        EXPECT_TRUE(readers.back().Init(index));
        return readers.back();
    }

    static ZoGamepadState Sample(ZoGamepad& reader) {
        ZoGamepadState state;
        reader.Update(state);
        return state;
    }

    static std::vector<uint8_t> Uuid(ZoGamepad& reader) {
        std::vector<uint8_t> uuid(16, 0xEE);
        reader.GetUuid(uuid.data());
        return uuid;
    }

    std::deque<ZoGamepad> readers;  // deques: the references handed out stay valid
    std::deque<VirtualPad> pads;
};

TEST_F(ZoGamepadVirtual, ButtonsFollowTheXInputLayout) {
    VirtualPad& pad = Plug();
    ZoGamepad& reader = Reader();
    ASSERT_TRUE(reader.IsConnected());

    struct Case {
        std::vector<int> pressed;  // SDL game-controller buttons
        uint16_t mask;
    };
    std::vector<int> all;
    for (int b = 0; b < 15; ++b) all.push_back(b);
    Case const cases[] = {
        {{}, 0x0000},   {{SDL_CONTROLLER_BUTTON_A, SDL_CONTROLLER_BUTTON_DPAD_UP}, 0x1001},
        {all, 0xF3FF},  // the guide button and bits 0x0400, 0x0800 never show
        {{0}, 0x1000},  {{1}, 0x2000},
        {{2}, 0x4000},  {{3}, 0x8000},
        {{4}, 0x0020},  {{5}, 0x0000},
        {{6}, 0x0010},  {{7}, 0x0040},
        {{8}, 0x0080},  {{9}, 0x0100},
        {{10}, 0x0200}, {{11}, 0x0001},
        {{12}, 0x0002}, {{13}, 0x0004},
        {{14}, 0x0008},
    };
    for (Case const& c : cases) {
        for (int b = 0; b < 15; ++b) pad.Button(b, false);
        for (int b : c.pressed) pad.Button(b, true);
        ASSERT_TRUE(reader.IsConnected());
        EXPECT_EQ(Sample(reader).buttons, c.mask)
            << "first button " << (c.pressed.empty() ? -1 : c.pressed[0]);
    }
}

TEST_F(ZoGamepadVirtual, TriggersAreScaledAndSticksPassUnchanged) {
    VirtualPad& pad = Plug();
    ZoGamepad& reader = Reader();
    ASSERT_TRUE(reader.IsConnected());

    struct Case {
        Sint16 raw, trigger;
    };
    Case const cases[] = {{-32768, 0}, {0, 16383}, {32767, 32767}};
    for (size_t i = 0; i < 3; ++i) {
        Case const left = cases[i], right = cases[(i + 1) % 3];
        // Triggers on SDL axes 4 and 5; sticks on 0..3, each with its own value.
        pad.Axis(4, left.raw);
        pad.Axis(5, right.raw);
        pad.Axis(0, left.raw);
        pad.Axis(1, static_cast<Sint16>(-left.raw / 2));
        pad.Axis(2, 1234);
        pad.Axis(3, static_cast<Sint16>(left.raw / 3));
        ASSERT_TRUE(reader.IsConnected());
        ZoGamepadState const s = Sample(reader);
        EXPECT_EQ(s.leftTrigger, left.trigger) << left.raw;
        EXPECT_EQ(s.rightTrigger, right.trigger) << right.raw;
        EXPECT_EQ(s.leftThumbX, left.raw);
        EXPECT_EQ(s.leftThumbY, -left.raw / 2);
        EXPECT_EQ(s.rightThumbX, 1234);
        EXPECT_EQ(s.rightThumbY, left.raw / 3);
    }
}

TEST_F(ZoGamepadVirtual, NewValuesShowOnlyAfterIsConnectedPumpedTheEvents) {
    VirtualPad& pad = Plug();
    ZoGamepad& reader = Reader();
    ASSERT_TRUE(reader.IsConnected());
    pad.Axis(0, 20000);
    pad.Button(SDL_CONTROLLER_BUTTON_B, true);
    ZoGamepadState before = Sample(reader);
    EXPECT_EQ(before.leftThumbX, 0);
    EXPECT_EQ(before.buttons, 0);
    ASSERT_TRUE(reader.IsConnected());
    ZoGamepadState const after = Sample(reader);
    EXPECT_EQ(after.leftThumbX, 20000);
    EXPECT_EQ(after.buttons, 0x2000);
    EXPECT_EQ(after.packetNumber, before.packetNumber + 1);
}

TEST_F(ZoGamepadVirtual, UpdateWithoutAPadGivesZerosAndTheDeadZones) {
    ZoGamepad reader;
    reader.SetDeadzone(7849, 8689);
    ZoGamepadState state;
    std::memset(static_cast<ZoGamepadDrv::tPadState*>(&state), 0x5A,
                sizeof(ZoGamepadDrv::tPadState));
    reader.Update(state);  // not initialised
    EXPECT_EQ(state.packetNumber, 0u);
    EXPECT_EQ(state.deadzone1, 7849);
    EXPECT_EQ(state.deadzone2, 8689);

    ZoGamepad& waiting = Reader();
    waiting.SetDeadzone(100, 200);
    EXPECT_FALSE(waiting.IsConnected());
    ZoGamepadState const s = Sample(waiting);
    ZoGamepadDrv::tPadState expected{};
    expected.deadzone1 = 100;
    expected.deadzone2 = 200;
    EXPECT_EQ(
        std::memcmp(static_cast<ZoGamepadDrv::tPadState const*>(&s), &expected, sizeof expected),
        0);
}

TEST_F(ZoGamepadVirtual, UuidIsZeroBeforeAPadAndKeepsTheLastAfterUnplug) {
    ZoGamepad& reader = Reader();
    EXPECT_EQ(Uuid(reader), std::vector<uint8_t>(16, 0));
    VirtualPad& pad = Plug();
    std::vector<uint8_t> const guid = pad.Guid();
    ASSERT_NE(guid, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(Uuid(reader), std::vector<uint8_t>(16, 0)) << "no pad opened yet";
    ASSERT_TRUE(reader.IsConnected());
    EXPECT_EQ(Uuid(reader), guid);
    Unplug(pad);
    EXPECT_FALSE(reader.IsConnected());
    EXPECT_EQ(Uuid(reader), guid);
    reader.GetUuid(nullptr);  // ignored
}

// The GUID of a pad that was open is known after its unplug, even if nobody asked for it then.
TEST_F(ZoGamepadVirtual, UuidOfAPadUnpluggedBeforeItWasAskedFor) {
    VirtualPad& pad = Plug();
    std::vector<uint8_t> const guid = pad.Guid();
    ZoGamepad& reader = Reader();
    ASSERT_TRUE(reader.IsConnected());
    Unplug(pad);
    EXPECT_FALSE(reader.IsConnected());
    EXPECT_EQ(Uuid(reader), guid);
}

TEST_F(ZoGamepadVirtual, UnplugDisconnectsAndReplugConnects) {
    VirtualPad* pad = &Plug();
    ZoGamepad& reader = Reader();
    ASSERT_TRUE(reader.IsConnected());
    pad->Axis(2, -5000);
    ASSERT_TRUE(reader.IsConnected());
    ZoGamepadState const last = Sample(reader);
    EXPECT_EQ(last.rightThumbX, -5000);

    Unplug(*pad);
    EXPECT_FALSE(reader.IsConnected());
    EXPECT_FALSE(reader.IsConnected()) << "stays waiting";
    ZoGamepadState const unplugged = Sample(reader);
    EXPECT_EQ(unplugged.packetNumber, last.packetNumber) << "no sample without a pad";
    EXPECT_EQ(unplugged.rightThumbX, -5000) << "the last values";

    pad = &Plug();
    pad->Axis(2, 777);
    EXPECT_TRUE(reader.IsConnected());
    EXPECT_EQ(Sample(reader).rightThumbX, 777);
}

TEST_F(ZoGamepadVirtual, OpenPadUnpluggedAndPluggedBackInOneDrainIsReopened) {
    VirtualPad& first = Plug();
    ZoGamepad& reader = Reader();
    ASSERT_TRUE(reader.IsConnected());
    // Removal then addition before the reader looks: the addition comes last, but the open
    // handle belongs to a device that is gone.
    Unplug(first);
    VirtualPad& second = Plug();
    second.Axis(1, 4321);
    EXPECT_TRUE(reader.IsConnected());
    EXPECT_EQ(Sample(reader).leftThumbY, 4321) << "reads the pad that is plugged in";
}

TEST_F(ZoGamepadVirtual, AnotherPadUnpluggedAndPluggedInOneDrainKeepsTheOpenPad) {
    VirtualPad& a = Plug();
    VirtualPad& b = Plug();
    ZoGamepad& reader = Reader(1);  // the second game controller: b
    ASSERT_TRUE(reader.IsConnected());
    b.Axis(0, 1111);
    Unplug(a);
    VirtualPad& c = Plug();  // now the second game controller present
    c.Axis(0, 2222);
    EXPECT_TRUE(reader.IsConnected());
    EXPECT_EQ(Sample(reader).leftThumbX, 1111) << "b stays open";
}

// Readers of controllers 0 and 1 on two pads; one pad is unplugged. The reader that polls first
// drains every event, so each order is tried. Only the reader of the unplugged pad lets go of it,
// and it never takes the pad the other reader holds: it waits, and gets a pad plugged back in.
TEST_F(ZoGamepadVirtual, OnlyTheRemovalOfItsOwnPadClosesAReader) {
    struct Case {
        int unplugged;  // 0: the first pad, 1: the second
        int firstPoller;
    };
    for (Case const c : {Case{0, 0}, Case{0, 1}, Case{1, 0}, Case{1, 1}}) {
        SCOPED_TRACE("unplugged pad " + std::to_string(c.unplugged) + ", reader " +
                     std::to_string(c.firstPoller) + " polls first");
        VirtualPad* pad[2] = {&Plug(), &Plug()};
        pad[0]->Axis(0, 1000);
        pad[1]->Axis(0, 2000);
        ZoGamepad* reader[2] = {&Reader(0), &Reader(1)};
        ASSERT_TRUE(reader[0]->IsConnected());
        ASSERT_TRUE(reader[1]->IsConnected());

        Unplug(*pad[c.unplugged]);
        int const kept = 1 - c.unplugged;
        Sint16 const keptValue = c.unplugged == 0 ? 2000 : 1000;
        for (int poll = 0; poll < 2; ++poll) {
            for (int r : {c.firstPoller, 1 - c.firstPoller}) {
                bool const connected = reader[r]->IsConnected();
                if (r == c.unplugged) {
                    EXPECT_FALSE(connected)
                        << "reader " << r << " took the other's pad, poll " << poll;
                    continue;
                }
                EXPECT_TRUE(connected) << "reader " << r << ", poll " << poll;
                EXPECT_EQ(Sample(*reader[r]).leftThumbX, keptValue)
                    << "reader " << r << ", poll " << poll;
            }
        }

        VirtualPad& back = Plug();  // listed after the pad that stayed
        back.Axis(0, 3000);
        for (int r : {c.firstPoller, 1 - c.firstPoller}) {
            ASSERT_TRUE(reader[r]->IsConnected()) << "reader " << r << " after the replug";
            EXPECT_EQ(Sample(*reader[r]).leftThumbX, r == kept ? keptValue : 3000)
                << "reader " << r << " after the replug";
        }
        for (ZoGamepad* r : reader) r->Exit();
        Unplug(*pad[kept]);
        Unplug(back);
    }
}

// Two operators' pads of different models, read by readers of index 0 and 1, drop out together
// and come back in the other order. A reader never takes the pad another reader lost: each gets
// its own back, whichever reader polls first and whether or not they polled while both were out.
TEST_F(ZoGamepadVirtual, ReadersWhosePadsBothDroppedGetTheirOwnBack) {
    constexpr Uint16 kVendor = 0x1209;
    constexpr Uint16 kModel[2] = {0x0A0A, 0x0B0B};
    struct Case {
        int firstPoller;
        bool polledWhileOut;
    };
    for (Case const c : {Case{0, false}, Case{1, false}, Case{0, true}, Case{1, true}}) {
        SCOPED_TRACE("reader " + std::to_string(c.firstPoller) + " polls first" +
                     (c.polledWhileOut ? ", polled while both were out" : ""));
        VirtualPad* pad[2] = {&Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, kVendor, kModel[0]),
                              &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, kVendor, kModel[1])};
        ASSERT_NE(pad[0]->Guid(), pad[1]->Guid());
        ZoGamepad* const reader[2] = {&Reader(0), &Reader(1)};
        // The reader that polls n-th in a round.
        auto const poller = [&](int n) {
            return reader[n == 0 ? c.firstPoller : 1 - c.firstPoller];
        };
        for (int r = 0; r < 2; ++r) ASSERT_TRUE(poller(r)->IsConnected());

        Unplug(*pad[0]);
        Unplug(*pad[1]);
        if (c.polledWhileOut) {
            for (int r = 0; r < 2; ++r) EXPECT_FALSE(poller(r)->IsConnected());
        }
        pad[1] = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, kVendor, kModel[1]);  // B first
        pad[1]->Axis(0, 2000);
        for (int round = 0; round < 5; ++round) {
            for (int r = 0; r < 2; ++r) poller(r)->IsConnected();
            EXPECT_FALSE(reader[0]->IsConnected()) << "reader 0 took pad B, round " << round;
            EXPECT_TRUE(reader[1]->IsConnected()) << "round " << round;
            EXPECT_EQ(Sample(*reader[1]).leftThumbX, 2000) << "round " << round;
        }
        pad[0] = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, kVendor, kModel[0]);
        pad[0]->Axis(0, 1000);
        for (int r = 0; r < 2; ++r) EXPECT_TRUE(poller(r)->IsConnected());
        for (int round = 0; round < 5; ++round) {
            for (int r = 0; r < 2; ++r) {
                EXPECT_TRUE(reader[r]->IsConnected());
                EXPECT_EQ(Sample(*reader[r]).leftThumbX, r == 0 ? 1000 : 2000)
                    << "reader " << r << ", round " << round;
                EXPECT_EQ(Uuid(*reader[r]), pad[r]->Guid()) << "reader " << r;
            }
        }
        for (ZoGamepad* r : reader) r->Exit();
        Unplug(*pad[0]);
        Unplug(*pad[1]);
    }
}

// A program may stop SDL from updating joysticks in its event pump (it polls joysticks itself,
// or wants no joystick events): the reader's samples still follow the pad, so a stick let go
// reads as let go instead of keeping its last deflection.
TEST_F(ZoGamepadVirtual, SamplesFollowThePadWhenTheProgramTurnedSdlsJoystickUpdatesOff) {
    struct Case {
        char const* what;
        void (*off)();
        void (*on)();
    } const cases[] = {
        {"joystick events ignored", [] { SDL_JoystickEventState(SDL_IGNORE); },
         [] { SDL_JoystickEventState(SDL_ENABLE); }},
        {"joystick and controller events ignored",
         [] {
             SDL_JoystickEventState(SDL_IGNORE);
             SDL_GameControllerEventState(SDL_IGNORE);
         },
         [] {
             SDL_JoystickEventState(SDL_ENABLE);
             SDL_GameControllerEventState(SDL_ENABLE);
         }},
        {"no automatic joystick updates", [] { SDL_SetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0"); },
         [] { SDL_ResetHint(SDL_HINT_AUTO_UPDATE_JOYSTICKS); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualPad* pad = &Plug();
        ZoGamepad& reader = Reader(0);
        pad->Axis(0, 20000);
        pad->Button(SDL_CONTROLLER_BUTTON_A, true);
        ASSERT_TRUE(reader.IsConnected());
        ASSERT_EQ(Sample(reader).leftThumbX, 20000);
        c.off();
        pad->Axis(0, 0);  // the operator lets go
        pad->Button(SDL_CONTROLLER_BUTTON_A, false);
        ASSERT_TRUE(reader.IsConnected());
        ZoGamepadState const released = Sample(reader);
        EXPECT_EQ(released.leftThumbX, 0);
        EXPECT_EQ(released.buttons, 0);
        pad->Axis(0, -1234);
        ASSERT_TRUE(reader.IsConnected());
        EXPECT_EQ(Sample(reader).leftThumbX, -1234);
        Unplug(*pad);
        EXPECT_FALSE(reader.IsConnected());
        pad = &Plug();
        pad->Axis(0, 555);
        ASSERT_TRUE(reader.IsConnected());
        EXPECT_EQ(Sample(reader).leftThumbX, 555);
        c.on();
        reader.Exit();
        Unplug(*pad);
    }
}

// Three operators' pads of three models drop out together and come back in every order, the
// readers polling after each return, in both orders: each reader only ever reads its own pad.
TEST_F(ZoGamepadVirtual, ReadersOfThreeModelsGetTheirOwnBackInEveryReturnOrder) {
    constexpr Uint16 kModel[3] = {0x0A0A, 0x0B0B, 0x0C0C};
    auto const plug = [&](int i) {
        VirtualPad* pad = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, kModel[i]);
        pad->Axis(0, static_cast<Sint16>(1000 * (i + 1)));
        return pad;
    };
    int order[3] = {0, 1, 2};
    do {
        for (bool backwards : {false, true}) {
            SCOPED_TRACE("return order " + std::to_string(order[0]) + std::to_string(order[1]) +
                         std::to_string(order[2]) + (backwards ? ", reader 2 polls first" : ""));
            VirtualPad* pad[3] = {plug(0), plug(1), plug(2)};
            ZoGamepad* const reader[3] = {&Reader(0), &Reader(1), &Reader(2)};
            for (ZoGamepad* r : reader) ASSERT_TRUE(r->IsConnected());
            for (VirtualPad* p : pad) Unplug(*p);
            for (int returned : order) {
                pad[returned] = plug(returned);
                for (int n = 0; n < 3; ++n) {
                    int const r = backwards ? 2 - n : n;
                    if (reader[r]->IsConnected()) {
                        EXPECT_EQ(Sample(*reader[r]).leftThumbX, 1000 * (r + 1))
                            << "reader " << r << " after pad " << returned << " came back";
                    }
                }
            }
            for (int r = 0; r < 3; ++r) {
                EXPECT_TRUE(reader[r]->IsConnected()) << "reader " << r;
                EXPECT_EQ(Sample(*reader[r]).leftThumbX, 1000 * (r + 1)) << "reader " << r;
            }
            for (ZoGamepad* r : reader) r->Exit();
            for (VirtualPad* p : pad) Unplug(*p);
        }
    } while (std::next_permutation(order, order + 3));
}

// A reader that waits for its lost pad takes that wait along when it is moved; when it exits, is
// started again or is assigned over, the wait ends and the pad is free for another reader.
TEST_F(ZoGamepadVirtual, AWaitingReadersClaimMovesWithItAndEndsWithIt) {
    enum How { kMoved, kExited, kStartedAgain, kAssignedOver };
    for (How const how : {kMoved, kExited, kStartedAgain, kAssignedOver}) {
        SCOPED_TRACE("case " + std::to_string(how));
        VirtualPad* a = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, 0x0A0A);
        VirtualPad* b = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, 0x0B0B);
        auto waiting = std::make_unique<ZoGamepad>();
        ASSERT_TRUE(waiting->Init(0));
        ZoGamepad& other = Reader(0);
        ASSERT_TRUE(waiting->IsConnected());
        ASSERT_TRUE(other.IsConnected());
        Unplug(*a);
        EXPECT_FALSE(waiting->IsConnected());
        ZoGamepad moved;
        switch (how) {
            case kMoved:
                moved = std::move(*waiting);
                break;
            case kExited:
                waiting->Exit();
                break;
            case kStartedAgain:
                ASSERT_TRUE(waiting->Init(5));
                break;
            case kAssignedOver: {
                ZoGamepad fresh;
                ASSERT_TRUE(fresh.Init(5));
                *waiting = std::move(fresh);
                break;
            }
        }
        if (how == kMoved) waiting.reset();
        Unplug(*b);
        EXPECT_FALSE(other.IsConnected());
        a = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, 0x0A0A);
        a->Axis(0, 1000);
        if (how == kMoved) {
            EXPECT_FALSE(other.IsConnected()) << "took the pad the moved reader waits for";
            ASSERT_TRUE(moved.IsConnected());
            EXPECT_EQ(Sample(moved).leftThumbX, 1000);
        } else {
            ASSERT_TRUE(other.IsConnected()) << "the pad nobody waits for stays free";
            EXPECT_EQ(Sample(other).leftThumbX, 1000);
            waiting->Exit();
        }
        moved.Exit();
        other.Exit();
        Unplug(*a);
    }
}

// A program that reads SDL's events itself (a window's loop) before the reader looks, and may
// hold a handle of its own on the reader's pad: the reader still sees its pad leave and come back.
TEST_F(ZoGamepadVirtual, AReaderFollowsItsPadWhileTheProgramReadsSdlsEvents) {
    for (bool programHoldsThePad : {false, true}) {
        SCOPED_TRACE(programHoldsThePad ? "the program holds the pad too" : "events only");
        auto const readEvents = [] {
            SDL_Event event;
            while (SDL_PollEvent(&event) != 0) {
            }
        };
        VirtualPad* pad = &Plug();
        pad->Axis(0, 10);
        ZoGamepad& reader = Reader(0);
        ASSERT_TRUE(reader.IsConnected());
        SDL_GameController* mine = programHoldsThePad ? SDL_GameControllerOpen(0) : nullptr;
        Unplug(*pad);
        readEvents();
        EXPECT_FALSE(reader.IsConnected());
        pad = &Plug();
        pad->Axis(0, 20);
        readEvents();
        ASSERT_TRUE(reader.IsConnected());
        EXPECT_EQ(Sample(reader).leftThumbX, 20);
        // Out and back in before the reader looks, both events read by the program.
        Unplug(*pad);
        pad = &Plug();
        pad->Axis(0, 30);
        readEvents();
        ASSERT_TRUE(reader.IsConnected());
        EXPECT_EQ(Sample(reader).leftThumbX, 30);
        reader.Exit();
        if (mine != nullptr) SDL_GameControllerClose(mine);
        Unplug(*pad);
    }
}

// Four operators' pads drop out and come back at random while the readers poll in random orders:
// a reader reads its own pad or none (two of the pads are of one model, whose readers may
// exchange them), no two readers read one pad, and once every pad is back each reader has one.
TEST_F(ZoGamepadVirtual, PadsDroppingAtRandomReachOnlyTheirOwnReaders) {
    constexpr Uint16 kModel[4] = {0x0A0A, 0x0A0A, 0x0C0C, 0x0D0D};
    constexpr int kPads = 4;
    VirtualPad* pad[kPads];
    auto const plug = [&](int i) {
        pad[i] = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, kModel[i]);
        pad[i]->Axis(0, static_cast<Sint16>(100 + i));
    };
    // Whose pad reader r may read: its own, or the other one of the shared model.
    auto const mayRead = [](int r, int p) { return p == r || (r < 2 && p < 2); };
    for (int i = 0; i < kPads; ++i) plug(i);
    ZoGamepad* reader[kPads];
    for (int i = 0; i < kPads; ++i) reader[i] = &Reader(i);
    for (ZoGamepad* r : reader) ASSERT_TRUE(r->IsConnected());
    uint32_t seed = 2463534242u;
    auto const random = [&](int n) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return static_cast<int>(seed % static_cast<uint32_t>(n));
    };
    bool present[kPads] = {true, true, true, true};
    for (int step = 0; step < 1500 && !HasFailure(); ++step) {
        int const i = random(kPads);
        if (present[i]) {
            Unplug(*pad[i]);
        } else {
            plug(i);
        }
        present[i] = !present[i];
        for (int polls = random(5); polls > 0; --polls) reader[random(kPads)]->IsConnected();
        std::set<int> read;
        for (int r = 0; r < kPads; ++r) {
            if (!reader[r]->IsConnected()) continue;
            int const p = Sample(*reader[r]).leftThumbX - 100;
            EXPECT_TRUE(p >= 0 && p < kPads && present[p] && mayRead(r, p))
                << "step " << step << ": reader " << r << " reads pad " << p;
            EXPECT_TRUE(read.insert(p).second) << "step " << step << ": pad " << p << " shared";
        }
    }
    for (int i = 0; i < kPads; ++i) {
        if (!present[i]) plug(i);
    }
    for (int round = 0; round < 2; ++round) {
        for (ZoGamepad* r : reader) r->IsConnected();
    }
    std::set<int> read;
    for (int r = 0; r < kPads; ++r) {
        ASSERT_TRUE(reader[r]->IsConnected()) << "reader " << r;
        int const p = Sample(*reader[r]).leftThumbX - 100;
        EXPECT_TRUE(mayRead(r, p)) << "reader " << r << " reads pad " << p;
        read.insert(p);
    }
    EXPECT_EQ(read.size(), 4u);
}

// A reader that is still waiting for its first pad leaves a pad that came back to the reader that
// lost it, and takes a pad of another model.
TEST_F(ZoGamepadVirtual, AWaitingReaderLeavesAPadThatCameBackToItsReader) {
    VirtualPad* pad = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, 0x0A0A);
    ZoGamepad& owner = Reader(0);
    ZoGamepad& newcomer = Reader(0);
    ASSERT_TRUE(owner.IsConnected());
    EXPECT_FALSE(newcomer.IsConnected());
    Unplug(*pad);
    pad = &Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, 0x0A0A);
    pad->Axis(0, 1000);
    EXPECT_FALSE(newcomer.IsConnected()) << "took the pad its owner lost";
    ASSERT_TRUE(owner.IsConnected());
    EXPECT_EQ(Sample(owner).leftThumbX, 1000);

    Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209, 0x0C0C).Axis(0, 3000);
    ASSERT_TRUE(newcomer.IsConnected());
    EXPECT_EQ(Sample(newcomer).leftThumbX, 3000);
}

// Two readers of the same index share no pad: the second takes a free one, or waits.
TEST_F(ZoGamepadVirtual, ReadersOfOneIndexNeverShareAPad) {
    Plug().Axis(0, 10);
    ZoGamepad& first = Reader(0);
    ZoGamepad& second = Reader(0);
    ASSERT_TRUE(first.IsConnected());
    EXPECT_FALSE(second.IsConnected()) << "the only pad is held";
    Plug().Axis(0, 20);
    ASSERT_TRUE(second.IsConnected());
    ASSERT_TRUE(first.IsConnected());
    EXPECT_EQ(Sample(first).leftThumbX, 10);
    EXPECT_EQ(Sample(second).leftThumbX, 20);
    first.Exit();  // its pad is free again
    ZoGamepad& third = Reader(0);
    ASSERT_TRUE(third.IsConnected());
    EXPECT_EQ(Sample(third).leftThumbX, 10);
}

// A reader owns its record and its share of SDL: it cannot be copied, and a moved one releases
// them once, from wherever it went.
TEST_F(ZoGamepadVirtual, AReaderMovesAndIsNeverCopied) {
    static_assert(!std::is_copy_constructible<ZoGamepad>::value, "a copy would free twice");
    static_assert(!std::is_copy_assignable<ZoGamepad>::value, "a copy would free twice");
    Plug().Axis(0, 55);
    ZoGamepad original;
    ASSERT_TRUE(original.Init(0));
    ASSERT_TRUE(original.IsConnected());
    ZoGamepad moved(std::move(original));
    EXPECT_FALSE(original.IsConnected()) << "the source is left as never initialised";
    ASSERT_TRUE(moved.IsConnected());
    EXPECT_EQ(Sample(moved).leftThumbX, 55);

    ZoGamepad assigned;
    ASSERT_TRUE(assigned.Init(0));  // exited by the assignment
    assigned = std::move(moved);
    EXPECT_EQ(Sample(assigned).leftThumbX, 55);
    original.Exit();
    moved.Exit();
    assigned.Exit();
    EXPECT_EQ(SDL_WasInit(kSubsystems), kSubsystems) << "the application's share remains";
    ZoGamepad again;  // the pad was given back
    ASSERT_TRUE(again.Init(0));
    EXPECT_TRUE(again.IsConnected());
    again.Exit();
}

// Readers moved into each other (themselves included), through temporaries, exited and started
// again at random while pads of three models come and go: whatever a reader went through, no two
// connected readers ever sample one pad, and AddressSanitizer sees no freed record touched.
TEST_F(ZoGamepadVirtual, ReadersMovedExitedAndStartedAtRandomNeverShareAPad) {
    constexpr int kReaders = 4;
    constexpr size_t kMostPads = 5;
    Uint16 const models[] = {0x0A0A, 0x0B0B, 0x0C0C};
    std::mt19937 random(105);
    std::vector<std::unique_ptr<ZoGamepad>> rs;
    for (int i = 0; i < kReaders; ++i) {
        rs.push_back(std::make_unique<ZoGamepad>());
        ASSERT_TRUE(rs.back()->Init(i));
    }
    std::vector<VirtualPad*> present;
    Sint16 mark = 100;  // each pad's stick shows a value of its own
    for (int step = 0; step < 20000; ++step) {
        ZoGamepad& some = *rs[random() % kReaders];
        switch (random() % 10) {
            case 0:
            case 1:
                if (present.size() < kMostPads) {
                    present.push_back(&Plug(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 0x1209,
                                            models[random() % std::size(models)]));
                    present.back()->Axis(0, mark++);
                }
                break;
            case 2:
            case 3:
                if (!present.empty()) {
                    size_t const k = random() % present.size();
                    Unplug(*present[k]);
                    present.erase(present.begin() + static_cast<std::ptrdiff_t>(k));
                }
                break;
            case 4:
                some = std::move(*rs[random() % kReaders]);
                break;
            case 5: {
                ZoGamepad passing(std::move(some));
                some = std::move(passing);
                break;
            }
            case 6:
                if (random() % 2 != 0) {
                    some.Exit();
                } else {
                    ASSERT_TRUE(some.Init(static_cast<int>(random() % 3)));
                }
                break;
            default: {
                std::set<int> sampled;
                for (auto& r : rs) {
                    if (!r->IsConnected()) continue;
                    EXPECT_TRUE(sampled.insert(Sample(*r).leftThumbX).second)
                        << "two readers on one pad, step " << step;
                }
            }
        }
    }
    for (auto& r : rs) r->Exit();
    EXPECT_EQ(SDL_WasInit(kSubsystems), kSubsystems) << "the application's share remains";
}

TEST_F(ZoGamepadVirtual, IndexCountsGameControllersOnlyAndAWheelIsNeverOpened) {
    Plug(SDL_JOYSTICK_TYPE_WHEEL);
    ZoGamepad& reader = Reader();
    EXPECT_FALSE(reader.IsConnected());
    EXPECT_EQ(Uuid(reader), std::vector<uint8_t>(16, 0));

    VirtualPad& first = Plug();  // device 1, game controller 0
    first.Axis(3, 303);
    VirtualPad& second = Plug();  // device 2, game controller 1
    second.Axis(3, -404);
    ZoGamepad& other = Reader(1);
    ZoGamepad& missing = Reader(2);
    ASSERT_TRUE(reader.IsConnected());
    ASSERT_TRUE(other.IsConnected());
    EXPECT_FALSE(missing.IsConnected());
    EXPECT_EQ(Sample(reader).rightThumbY, 303);
    EXPECT_EQ(Sample(other).rightThumbY, -404);
}

TEST_F(ZoGamepadVirtual, PadsShareOnePacketCounter) {
    Plug();
    Plug();
    ZoGamepad& one = Reader(0);
    ZoGamepad& two = Reader(1);
    ASSERT_TRUE(one.IsConnected());
    ASSERT_TRUE(two.IsConnected());
    uint32_t const start = Sample(one).packetNumber;
    EXPECT_EQ(Sample(two).packetNumber, start + 1);
    EXPECT_EQ(Sample(one).packetNumber, start + 2);
    EXPECT_EQ(Sample(two).packetNumber, start + 3);
}

TEST_F(ZoGamepadVirtual, ExitReleasesOnlyTheReadersShareOfSdl) {
    ZoGamepad never;
    never.Exit();  // without Init: nothing to release
    EXPECT_EQ(SDL_WasInit(kSubsystems), kSubsystems);

    Plug();
    ZoGamepad reader;
    ASSERT_TRUE(reader.Init(0));
    ASSERT_TRUE(reader.IsConnected());
    reader.Exit();
    EXPECT_EQ(SDL_WasInit(kSubsystems), kSubsystems) << "the application's share remains";
    EXPECT_FALSE(reader.IsConnected());
    reader.Exit();
    EXPECT_EQ(SDL_WasInit(kSubsystems), kSubsystems);
}

// Without a test-held share: the reader's own references to SDL.
TEST(ZoGamepad, InitTwiceThenExitLeavesSdlStopped) {
    ASSERT_EQ(SDL_WasInit(kSubsystems), 0u);
    ZoGamepad reader;
    ASSERT_TRUE(reader.Init(0));
    EXPECT_EQ(SDL_WasInit(kSubsystems), kSubsystems);
    ASSERT_TRUE(reader.Init(1));  // releases the first
    reader.Exit();
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
    SDL_Quit();
}

// An application object of static duration, built before the reader's own statics (this file
// comes first in the link): its destructor exits the readers it holds once main has returned.
struct ReadersExitedAtExit {
    ZoGamepad pads[2];
    int fd = -1;
    ~ReadersExitedAtExit() {
        for (ZoGamepad& pad : pads) pad.Exit();
        if (fd >= 0) ChildWrite(fd, " exited");
    }
} g_ReadersExitedAtExit;

TEST(ZoGamepad, ReadersMayBeExitedFromAStaticDestructor) {
    ChildResult const result = RunInChild([](int fd) {
        if (SDL_InitSubSystem(kSubsystems) != 0) return;
        SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
        SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
        g_ReadersExitedAtExit.fd = fd;
        for (int i = 0; i < 2; ++i) {
            ZoGamepad& pad = g_ReadersExitedAtExit.pads[i];
            if (pad.Init(i) && pad.IsConnected()) ChildWrite(fd, "connected ");
        }
        std::exit(0);  // static destructors run
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.output;
    EXPECT_EQ(result.output, "connected connected  exited");
}

// SDL would turn SIGINT into a quit event, which the reader drops: the program would not stop.
TEST(ZoGamepad, ProgramStillDiesOnSigint) {
    struct Case {
        char const* environment;  // SDL_NO_SIGNAL_HANDLERS, or null
        bool dies;
    };
    for (Case const c : {Case{nullptr, true}, Case{"0", false}}) {
        ChildResult const result = RunInChild([&](int fd) {
            if (c.environment != nullptr) setenv("SDL_NO_SIGNAL_HANDLERS", c.environment, 1);
            ZoGamepad reader;
            if (!reader.Init(0)) return;
            std::raise(SIGINT);
            reader.IsConnected();
            ChildWrite(fd, "survived");
            reader.Exit();
        });
        if (c.dies) {
            EXPECT_TRUE(WIFSIGNALED(result.status) && WTERMSIG(result.status) == SIGINT)
                << result.output;
        } else {
            EXPECT_TRUE(result.ExitedCleanly());
            EXPECT_EQ(result.output, "survived") << "the environment chose SDL's handlers";
        }
    }
}

// The reader keeps SDL off SIGINT only for its own start of SDL: a program that starts SDL itself
// after the reader exited gets SDL's handlers, as SDL's default or its own hint asks, and its
// SIGINT becomes a quit event.
TEST(ZoGamepad, AProgramsOwnSdlAfterTheReaderTurnsSigintIntoQuit) {
    for (char const* hint : {static_cast<char const*>(nullptr), "0"}) {
        SCOPED_TRACE(hint == nullptr ? "no hint" : "the program asked for SDL's handlers");
        ChildResult const result = RunInChild([&](int fd) {
            if (hint != nullptr) SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, hint);
            ZoGamepad reader;
            if (!reader.Init(0)) return;
            reader.Exit();
            char const* const after = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
            ChildWrite(fd, std::string("hint ") + (after == nullptr ? "unset" : after) + ", ");
            if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return;
            std::raise(SIGINT);
            SDL_Event event;
            while (SDL_PollEvent(&event) != 0) {
                if (event.type == SDL_QUIT) ChildWrite(fd, "quit");
            }
            SDL_Quit();
        });
        EXPECT_TRUE(result.ExitedCleanly())
            << "killed by signal " << (WIFSIGNALED(result.status) ? WTERMSIG(result.status) : 0);
        EXPECT_EQ(result.output,
                  std::string("hint ") + (hint == nullptr ? "unset" : hint) + ", quit");
    }
}

// A program that quits SDL (and may start it again) while it holds a reader, which may be exited
// after main: the reader's pad was freed with SDL, and the reader touches it no more.
TEST(ZoGamepad, AfterTheProgramsSdlQuitTheReaderTouchesNoFreedPad) {
    struct Case {
        bool restarted;  // the program starts SDL again after its SDL_Quit
        bool polled;     // IsConnected before Update and Exit
    };
    for (Case const c :
         {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.restarted ? "SDL started again" : "SDL quit") +
                     (c.polled ? ", polled" : ""));
        ChildResult const result = RunInChild([&](int fd) {
            GuardedSdlAllocations::Install();
            if (SDL_InitSubSystem(kSubsystems) != 0 ||
                AttachPad(SDL_JOYSTICK_TYPE_GAMECONTROLLER) < 0) {
                return;
            }
            ZoGamepad reader;
            if (!reader.Init(0) || !reader.IsConnected()) return;
            ChildWrite(fd, "connected, ");
            SDL_Quit();
            if (c.restarted && SDL_InitSubSystem(kSubsystems) != 0) return;
            if (c.polled) ChildWrite(fd, reader.IsConnected() ? "still open, " : "gone, ");
            ZoGamepadState state;
            reader.Update(state);
            reader.Exit();
            ChildWrite(fd, "exited");
            SDL_Quit();
        });
        EXPECT_TRUE(result.ExitedCleanly())
            << result.output << ", stopped by signal "
            << (WIFSIGNALED(result.status) ? WTERMSIG(result.status) : 0);
        EXPECT_EQ(result.output, c.polled ? "connected, gone, exited" : "connected, exited");
    }
}

// An application that started SDL before the reader keeps SDL's signal handlers: a SIGINT becomes
// a quit event, which must stay in the queue for the application, not vanish in IsConnected.
TEST(ZoGamepad, AnApplicationsOwnEventsStayInTheQueue) {
    ChildResult const result = RunInChild([](int fd) {
        if (SDL_InitSubSystem(kSubsystems) != 0) return;
        ZoGamepad reader;
        if (!reader.Init(0)) return;
        std::raise(SIGINT);
        reader.IsConnected();
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
            if (event.type == SDL_QUIT) ChildWrite(fd, "quit");
        }
        reader.Exit();
        SDL_Quit();
    });
    EXPECT_TRUE(result.ExitedCleanly());
    EXPECT_EQ(result.output, "quit");
}

}  // namespace

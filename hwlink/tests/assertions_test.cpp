// Every required pointer of the hwlink blocks stops the program with an assertion that names
// the member. This program is also built with release flags (NDEBUG, -O2): the assertions
// stay on in every build type.
#include <hwlink/functions/cycle_clock.h>
#include <hwlink/functions/ethercat.h>
#include <hwlink/functions/kelo_drive.h>
#include <hwlink/functions/kelo_power_board.h>
#include <hwlink/functions/mirel_power_board.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "hwlink/tests/EthercatRig.h"
#include "platform/soem/tests/SimBusFile.h"

namespace {

// One death expectation: the assertion text the child must print, and the call that should make it
// stop.
struct NullCase {
    char const* member;  // the assertion's text
    std::function<void()> call;
};

// Each call runs in a child forked by EXPECT_DEATH, and its message must contain "Assertion
// `member' failed". This message is a regular expression, so member texts must not use regex
// metacharacters. SCOPED_TRACE names the member of a failing case.
void ExpectEachDies(std::vector<NullCase> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_DEATH(c.call(), std::string("Assertion `") + c.member + "' failed");
    }
}

// A descriptor with every member given, the one named nulled.
using Edit = std::function<void(hwlink_ethercat&)>;
using Operation = void (*)(hwlink_ethercat*);

// The rig is built inside the child, so the parent holds no context. The dummy comm makes the
// checks of e->comm pass. As a result the member the edit nulls is the first null the operation
// meets.
std::function<void()> WithNull(Operation op, Edit edit) {
    return [op, edit] {
        static hwlink_ethercat_comm comm;  // never reached: the assertion comes first
        EthercatRig rig({{1, "ECHO", 0x1, 8, 8}});
        rig.e.comm = &comm;
        edit(rig.e);
        op(&rig.e);
    };
}

// The first case passes a null descriptor, named "e". Each further case nulls exactly one member
// of an otherwise complete rig.
std::vector<NullCase> DescriptorCases(Operation op,
                                      std::vector<std::pair<char const*, Edit>> members) {
    std::vector<NullCase> cases{{"e", [op] { op(nullptr); }}};
    for (auto& [text, edit] : members) cases.push_back({text, WithNull(op, edit)});
    return cases;
}

// The wrapper clears the dummy comm that WithNull set, so configure starts from a descriptor with
// no context. A null e is passed on unchanged.
TEST(HwlinkAssertionsDeathTest, EthercatConfigure) {
    auto const configure = [](hwlink_ethercat* e) {
        if (e) e->comm = nullptr;
        hwlink_ethercat_configure(e);
    };
    // product_code is not among these cases. It is checked below, with a simulated bus that holds
    // a slave whose product code configure reads.
    ExpectEachDies(DescriptorCases(
        configure,
        {
            {"e->error_code", [](hwlink_ethercat& e) { e.error_code = nullptr; }},
            {"e->ethernet_if", [](hwlink_ethercat& e) { e.ethernet_if = nullptr; }},
            {"e->num_exposed_slaves", [](hwlink_ethercat& e) { e.num_exposed_slaves = nullptr; }},
            {"e->slave_idx", [](hwlink_ethercat& e) { e.slave_idx = nullptr; }},
            {"e->name", [](hwlink_ethercat& e) { e.name = nullptr; }},
            {"e->input_size", [](hwlink_ethercat& e) { e.input_size = nullptr; }},
            {"e->output_size", [](hwlink_ethercat& e) { e.output_size = nullptr; }},
            {"e->num_initial_slaves", [](hwlink_ethercat& e) { e.num_initial_slaves = nullptr; }},
            {"e->num_current_slaves", [](hwlink_ethercat& e) { e.num_current_slaves = nullptr; }},
            {"e->input", [](hwlink_ethercat& e) { e.input = nullptr; }},
            {"e->output", [](hwlink_ethercat& e) { e.output = nullptr; }},
        }));
}

// A one-slave echo bus lets configure reach the slave's product code. The edit also clears comm,
// for the same reason as in the configure wrapper above.
TEST(HwlinkAssertionsDeathTest, EthercatConfigureChecksTheProductCodesItReads) {
    SimBusFile bus("slave echo\n");
    ExpectEachDies({{"e->product_code", WithNull(hwlink_ethercat_configure, [](hwlink_ethercat& e) {
                         e.comm = nullptr;
                         e.product_code = nullptr;
                     })}});
}

// comm_wire takes its context as `c`, so its only case is a null context.
TEST(HwlinkAssertionsDeathTest, EthercatCommWire) {
    ExpectEachDies({{"c", [] { hwlink_ethercat_comm_wire(nullptr); }}});
}

// Unlike configure, update asserts e->comm. ethernet_if, name, product_code and num_initial_slaves
// are not among its cases.
TEST(HwlinkAssertionsDeathTest, EthercatUpdate) {
    ExpectEachDies(DescriptorCases(
        hwlink_ethercat_update,
        {
            {"e->comm", [](hwlink_ethercat& e) { e.comm = nullptr; }},
            {"e->error_code", [](hwlink_ethercat& e) { e.error_code = nullptr; }},
            {"e->num_exposed_slaves", [](hwlink_ethercat& e) { e.num_exposed_slaves = nullptr; }},
            {"e->slave_idx", [](hwlink_ethercat& e) { e.slave_idx = nullptr; }},
            {"e->num_current_slaves", [](hwlink_ethercat& e) { e.num_current_slaves = nullptr; }},
            {"e->input_size", [](hwlink_ethercat& e) { e.input_size = nullptr; }},
            {"e->output_size", [](hwlink_ethercat& e) { e.output_size = nullptr; }},
            {"e->input", [](hwlink_ethercat& e) { e.input = nullptr; }},
            {"e->output", [](hwlink_ethercat& e) { e.output = nullptr; }},
        }));
}

// A descriptor changed after configure stops update before it copies anything: a position off
// the bus found, or an image size other than the slave's.
TEST(HwlinkAssertionsDeathTest, EthercatUpdateChecksTheDescriptorConfigureChecked) {
    // These positions cover one past the bus's single slave, the table's limit and 0, below the
    // 1-based range. All three must fail the same range check. nineBytes is one more than the echo
    // slave's 8.
    static int const secondSlave[] = {2};  // the bus has one
    static int const pastTheTable[] = {HWLINK_ETHERCAT_MAX_SLAVES};
    static int const noSlave[] = {0};
    static size_t const nineBytes[] = {9};  // the echo slave has 8 each way
    // The texts are partial and are matched after "Assertion `.*", so a size check is found
    // whatever expression stands before "== s->Ibytes".
    std::vector<std::pair<char const*, Edit>> const changes{
        {"idx >= 1 && idx <= c->slave_count",
         [](hwlink_ethercat& e) { e.slave_idx = secondSlave; }},
        {"idx >= 1 && idx <= c->slave_count",
         [](hwlink_ethercat& e) { e.slave_idx = pastTheTable; }},
        {"idx >= 1 && idx <= c->slave_count", [](hwlink_ethercat& e) { e.slave_idx = noSlave; }},
        {"== s->Ibytes", [](hwlink_ethercat& e) { e.input_size = nineBytes; }},
        {"== s->Obytes", [](hwlink_ethercat& e) { e.output_size = nineBytes; }},
    };
    SimBusFile bus("slave echo\n");
    for (auto const& [text, edit] : changes) {
        SCOPED_TRACE(text);
        EthercatRig rig({{1, "ECHO", 0x1, 8, 8}});
        // A clean configure and one clean update prove the unedited rig works. The death after the
        // edit then comes from the edit alone.
        hwlink_ethercat_configure(&rig.e);
        ASSERT_EQ(rig.error_code, 0);
        hwlink_ethercat_update(&rig.e);
        ASSERT_EQ(rig.error_code, 0);
        edit(rig.e);
        EXPECT_DEATH(hwlink_ethercat_update(&rig.e), std::string("Assertion `.*") + text);
    }
}

// A change to a later entry stops update before it touches anything: not the images or flags
// of the entries before it, not the frame counter, not the bus. What the update writes lives
// in shared memory, so that the writes of the dying child would show here.
TEST(HwlinkAssertionsDeathTest, EthercatUpdateStopsBeforeTouchingAnything) {
    // Only the second entry is broken. This shows that the check of entry 2 stops update before
    // any work on entry 1.
    static int const thirdSlave[] = {1, 3};  // the bus has two
    static size_t const nineBytes[] = {8, 9};
    static size_t const sevenBytes[] = {8, 7};
    std::vector<std::pair<char const*, Edit>> const changes{
        {"idx >= 1 && idx <= c->slave_count",
         [](hwlink_ethercat& e) { e.slave_idx = thirdSlave; }},
        {"== s->Ibytes", [](hwlink_ethercat& e) { e.input_size = nineBytes; }},
        {"== s->Obytes", [](hwlink_ethercat& e) { e.output_size = sevenBytes; }},
    };
    // One shared anonymous page is seen by both the test and the forked child. It holds the input
    // images at bytes 0 and 8, the connected flags from 16 and the current slave count at 32..35.
    constexpr size_t kShared = 4096;
    constexpr uint8_t kUntouched = 0x11;
    for (auto const& [text, edit] : changes) {
        SCOPED_TRACE(text);
        SimBusFile bus("slave echo\nslave echo\n");
        EthercatRig rig({{1, "ECHO", 0x1, 8, 8}, {2, "ECHO", 0x1, 8, 8}});
        void* const mapped =
            mmap(nullptr, kShared, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        auto* const shared = static_cast<uint8_t*>(mapped);
        void* inputs[2] = {shared, shared + 8};
        rig.e.input = inputs;
        rig.e.is_connected = reinterpret_cast<bool*>(shared + 16);
        rig.e.num_current_slaves = reinterpret_cast<int*>(shared + 32);
        hwlink_ethercat_configure(&rig.e);
        ASSERT_EQ(rig.error_code, 0);
        // The first slave's outputs are filled with 0x77. After two updates the echo slave's
        // inputs in shared memory must hold them, which proves these are the buffers update
        // writes.
        rig.Output(0).assign(8, 0x77);
        hwlink_ethercat_update(&rig.e);
        hwlink_ethercat_update(&rig.e);
        ASSERT_EQ(rig.error_code, 0);
        ASSERT_EQ(shared[0], 0x77) << "the first slave's inputs come back";

        // Every shared byte is reset to 0x11 and the trace length is kept. Any write by the dying
        // child then shows as a changed byte, and any frame as a longer trace.
        std::memset(shared, kUntouched, kShared);
        size_t const lines = bus.Trace().size();
        edit(rig.e);
        EXPECT_DEATH(hwlink_ethercat_update(&rig.e), std::string("Assertion `.*") + text);
        // The first 36 bytes cover both 8-byte input images, the flags and the 4-byte counter at
        // 32.
        EXPECT_EQ(std::vector<uint8_t>(shared, shared + 36),
                  std::vector<uint8_t>(36, kUntouched));
        EXPECT_EQ(bus.Trace().size(), lines) << "no frame received or sent";
        // Each iteration maps its own page, so it is unmapped before the next one.
        munmap(mapped, kShared);
    }
}

// start, stop and shutdown are each checked for a null e, a null comm and a null error_code, in
// that order of members.
TEST(HwlinkAssertionsDeathTest, EthercatStateChanges) {
    for (Operation op : {hwlink_ethercat_start, hwlink_ethercat_stop, hwlink_ethercat_shutdown}) {
        ExpectEachDies(DescriptorCases(
            op, {
                    {"e->comm", [](hwlink_ethercat& e) { e.comm = nullptr; }},
                    {"e->error_code", [](hwlink_ethercat& e) { e.error_code = nullptr; }},
                }));
    }
}

// A null clock is rejected by start, wait and advance. A zero period is rejected by start, and
// also by wait when the clock it is handed has period_ns 0.
TEST(HwlinkAssertionsDeathTest, CycleClock) {
    ExpectEachDies({
        {"c", [] { hwlink_cycle_clock_start(nullptr, 1000000); }},
        {"period_ns > 0",
         [] {
             hwlink_cycle_clock c;
             hwlink_cycle_clock_start(&c, 0);
         }},
        {"c", [] { hwlink_cycle_clock_wait(nullptr); }},
        {"c", [] { hwlink_cycle_clock_advance(nullptr, 0); }},
        {"c->period_ns > 0",
         [] {
             // Both members are 0 here, period_ns included, as for a clock that start never set
             // up.
             hwlink_cycle_clock c{0, 0};
             hwlink_cycle_clock_wait(&c);
         }},
    });
}

// Drive descriptors over one drive, everything given.
struct Drive {
    // One drive with every pointer given. The arrays are shared between members, so each pointer
    // has valid storage. `one` gives 1.0 for both wheels in every actuator array, so force mode
    // divides by a torque constant of 1.
    int drives = 1;
    hwlink_kelo_drive_api_msr_pdo msr{};
    hwlink_kelo_drive_api_cmd_pdo cmd{};
    double w[2] = {}, p[1] = {}, imu[3] = {};
    double one[2] = {1, 1};
    hwlink_ctrl_mode mode = HWLINK_CTRL_MODE_VELOCITY;
    hwlink_kelo_drive_encoder encoder{&drives, &msr, w, w, p, p, p};
    hwlink_kelo_drive_imu imu_block{&drives, &msr, imu, imu};
    hwlink_kelo_drive_actuator actuator{&drives, &cmd, &mode, one, one, one, one, one};
};

// Each case gets a fresh Drive on the heap inside the child. The edit is applied, then op is
// called on the block chosen by the pointer to member.
template <typename Block>
std::function<void()> DriveCall(void (*op)(Block*), Block Drive::*block,
                                std::function<void(Drive&)> edit) {
    return [op, block, edit] {
        auto d = std::make_unique<Drive>();
        edit(*d);
        op(&((*d).*block));
    };
}

TEST(HwlinkAssertionsDeathTest, KeloDriveBlocks) {
    using E = hwlink_kelo_drive_encoder;
    using I = hwlink_kelo_drive_imu;
    using A = hwlink_kelo_drive_actuator;
    auto const enc = hwlink_kelo_drive_encoder_update;
    auto const imu = hwlink_kelo_drive_imu_update;
    auto const act = hwlink_kelo_drive_actuator_update;
    auto const stop = hwlink_kelo_drive_actuator_stop;
    // Sets the control mode and nulls one actuator array. This shows that each mode asserts the
    // arrays it reads. Position mode goes through stop, so its array is max_current.
    auto mode = [](hwlink_ctrl_mode m, double const* A::*member) {
        return [m, member](Drive& d) {
            d.mode = m;
            d.actuator.*member = nullptr;
        };
    };
    ExpectEachDies({
        {"b", [enc] { enc(nullptr); }},
        {"b->msr_pdo",
         DriveCall<E>(enc, &Drive::encoder, [](Drive& d) { d.encoder.msr_pdo = nullptr; })},
        {"b->num_drives",
         DriveCall<E>(enc, &Drive::encoder, [](Drive& d) { d.encoder.num_drives = nullptr; })},
        {"b", [imu] { imu(nullptr); }},
        {"b->msr_pdo",
         DriveCall<I>(imu, &Drive::imu_block, [](Drive& d) { d.imu_block.msr_pdo = nullptr; })},
        {"b->num_drives",
         DriveCall<I>(imu, &Drive::imu_block, [](Drive& d) { d.imu_block.num_drives = nullptr; })},
        {"b", [act] { act(nullptr); }},
        {"b->cmd_pdo",
         DriveCall<A>(act, &Drive::actuator, [](Drive& d) { d.actuator.cmd_pdo = nullptr; })},
        {"b->ctrl_mode",
         DriveCall<A>(act, &Drive::actuator, [](Drive& d) { d.actuator.ctrl_mode = nullptr; })},
        {"b->num_drives",
         DriveCall<A>(act, &Drive::actuator, [](Drive& d) { d.actuator.num_drives = nullptr; })},
        {"b->act_vel_cmd",
         DriveCall<A>(act, &Drive::actuator, mode(HWLINK_CTRL_MODE_VELOCITY, &A::act_vel_cmd))},
        {"b->act_cur_cmd",
         DriveCall<A>(act, &Drive::actuator, mode(HWLINK_CTRL_MODE_VELOCITY, &A::act_cur_cmd))},
        {"b->act_trq_cmd",
         DriveCall<A>(act, &Drive::actuator, mode(HWLINK_CTRL_MODE_FORCE, &A::act_trq_cmd))},
        {"b->trq_const",
         DriveCall<A>(act, &Drive::actuator, mode(HWLINK_CTRL_MODE_FORCE, &A::trq_const))},
        {"b->act_cur_cmd",
         DriveCall<A>(act, &Drive::actuator, mode(HWLINK_CTRL_MODE_CURRENT, &A::act_cur_cmd))},
        {"b->max_current",
         DriveCall<A>(act, &Drive::actuator, mode(HWLINK_CTRL_MODE_POSITION, &A::max_current))},
        {"b", [stop] { stop(nullptr); }},
        {"b->cmd_pdo",
         DriveCall<A>(stop, &Drive::actuator, [](Drive& d) { d.actuator.cmd_pdo = nullptr; })},
        {"b->max_current",
         DriveCall<A>(stop, &Drive::actuator, [](Drive& d) { d.actuator.max_current = nullptr; })},
        {"b->num_drives",
         DriveCall<A>(stop, &Drive::actuator, [](Drive& d) { d.actuator.num_drives = nullptr; })},
    });
}

// This is not a death test. Current mode with every array but act_cur_cmd null must complete, and
// command1 must hold 3, the current command.
TEST(HwlinkAssertionsDeathTest, ModesCheckOnlyTheArraysTheyUse) {
    Drive d;
    d.mode = HWLINK_CTRL_MODE_CURRENT;
    d.actuator.act_vel_cmd = d.actuator.act_trq_cmd = d.actuator.trq_const = nullptr;
    d.actuator.max_current = nullptr;
    hwlink_kelo_drive_actuator_update(&d.actuator);
    EXPECT_EQ(d.cmd.command1, 3);
}

// All output pointers stay null, which the power-board blocks allow. Only a null block and each
// null image must stop the program.
TEST(HwlinkAssertionsDeathTest, PowerBoards) {
    hwlink_mirel_power_board_api_msr_pdo pm{};
    hwlink_mirel_power_board_api_cmd_pdo pc{};
    hwlink_kelo_power_board_api_msr_pdo km{};
    hwlink_kelo_power_board_api_cmd_pdo kc{};
    ExpectEachDies({
        {"b", [] { hwlink_mirel_power_board_update(nullptr); }},
        {"b->msr_pdo",
         [&] {
             hwlink_mirel_power_board b{nullptr, &pc, nullptr, nullptr, nullptr, nullptr, nullptr};
             hwlink_mirel_power_board_update(&b);
         }},
        {"b->cmd_pdo",
         [&] {
             hwlink_mirel_power_board b{&pm, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
             hwlink_mirel_power_board_update(&b);
         }},
        {"b", [] { hwlink_kelo_power_board_update(nullptr); }},
        {"b->msr_pdo",
         [&] {
             hwlink_kelo_power_board b{nullptr, &kc, nullptr, nullptr, nullptr, nullptr};
             hwlink_kelo_power_board_update(&b);
         }},
        {"b->cmd_pdo",
         [&] {
             hwlink_kelo_power_board b{&km, nullptr, nullptr, nullptr, nullptr, nullptr};
             hwlink_kelo_power_board_update(&b);
         }},
    });
}

}  // namespace

// The EtherCAT wrapper's cycle on the simulated bus: start, update, stop, shutdown, and the
// mobile-base bus driven through the mapping blocks.
#include <hwlink/functions/ethercat.h>
#include <hwlink/functions/kelo_drive.h>
#include <hwlink/functions/mirel_power_board.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "hwlink/tests/EthercatRig.h"
#include "platform/soem/tests/SimBusFile.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Two echo slaves: each answers a frame with the outputs that frame carried.
std::vector<ExposedSlave> EchoSlaves(int count) {
    // Positions start at 1, within the index range 1..count that configure accepts, each with
    // 8-byte input and output images.
    std::vector<ExposedSlave> slaves;
    for (int i = 1; i <= count; ++i) slaves.push_back({i, "ECHO", 0x1, 8, 8});
    return slaves;
}

// An ASSERT inside a void helper returns only from the helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void Configure(EthercatRig& rig) {
    hwlink_ethercat_configure(&rig.e);
    ASSERT_EQ(rig.error_code, 0);
    hwlink_ethercat_start(&rig.e);
    ASSERT_EQ(rig.error_code, 0);
}

// One whole 8-byte echo image holding the same value in every byte.
std::vector<uint8_t> Filled(uint8_t value) {
    return std::vector<uint8_t>(8, value);
}

// What the caller sees after one update.
struct Seen {
    int error_code;
    // The working counter left in rig.current by that update: 3 per answering slave with I/O, or
    // -1 when no frame came back.
    int counter;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<bool> connected;
};

// Runs updates 1..count; before update k every output image is filled with k.
std::vector<Seen> RunUpdates(EthercatRig& rig, int slaves, int count) {
    std::vector<Seen> seen;
    for (int k = 1; k <= count; ++k) {
        // Every output byte carries k, so an echoed input identifies the frame it answered.
        for (int i = 0; i < slaves; ++i) rig.Output(i).assign(8, static_cast<uint8_t>(k));
        hwlink_ethercat_update(&rig.e);
        // A snapshot taken straight after the update, before the next loop overwrites the outputs.
        Seen s{rig.error_code, rig.current, {}, rig.AllConnected()};
        for (int i = 0; i < slaves; ++i) s.inputs.push_back(rig.Input(i));
        seen.push_back(s);
    }
    return seen;
}

TEST(EthercatCycle, InputsAfterUpdateKAnswerTheFrameOfUpdateKMinusOne) {
    SimBusFile bus("slave echo\n");
    EthercatRig rig(EchoSlaves(1));
    ASSERT_NO_FATAL_FAILURE(Configure(rig));

    auto const seen = RunUpdates(rig, 1, 4);
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE("update " + std::to_string(k));
        Seen const& s = seen[k - 1];
        EXPECT_EQ(s.error_code, 0);
        // Configure received its own frame, so the first update finds none on its way back;
        // its inputs are still those of configure's frame, which carried zeros. From then on
        // update k receives the frame of update k-1, which carried the value written before it.
        EXPECT_EQ(s.counter, k == 1 ? -1 : 3) << "working counter of one slave with I/O";
        // Update k receives frame k-1, which echoed the value k-1: zeros for update 1, from
        // configure's frame.
        EXPECT_EQ(s.inputs[0], Filled(k - 1));
    }
}

TEST(EthercatCycle, LostSlaveIsReportedAndKeepsItsLastInputs) {
    SimBusFile bus("slave echo\nslave echo lost=3\n");
    EthercatRig rig(EchoSlaves(2));
    ASSERT_NO_FATAL_FAILURE(Configure(rig));

    auto const seen = RunUpdates(rig, 2, 5);
    std::vector<int> counters;
    for (auto const& s : seen) counters.push_back(s.counter);
    // Frame 3 (sent by update 3) no longer reaches the second slave.
    EXPECT_THAT(counters, ElementsAre(-1, 6, 6, 3, 3));
    EXPECT_EQ(seen[2].connected, (std::vector<bool>{true, true}));
    // The flag drops at update 4, the first update to receive a frame the second slave no longer
    // answers.
    EXPECT_EQ(seen[3].connected, (std::vector<bool>{true, false}));
    EXPECT_EQ(seen[4].inputs[0], Filled(4));
    EXPECT_EQ(seen[4].inputs[1], Filled(2)) << "the answer to frame 2 is the last it gave";
    // Losing a slave changes its flag and the counter but stores no error.
    EXPECT_EQ(seen[4].error_code, 0);
}

TEST(EthercatCycle, DroppedFrameGivesNegativeCounterAndStaleInputs) {
    SimBusFile bus("slave echo\ndrop 2\n");
    EthercatRig rig(EchoSlaves(1));
    ASSERT_NO_FATAL_FAILURE(Configure(rig));

    auto const seen = RunUpdates(rig, 1, 4);
    std::vector<int> counters, codes;
    std::vector<std::vector<uint8_t>> inputs;
    for (auto const& s : seen) {
        counters.push_back(s.counter);
        codes.push_back(s.error_code);
        inputs.push_back(s.inputs[0]);
    }
    // drop 2 loses frame 2, which update 3 would have received, so only that update gives -1.
    EXPECT_THAT(counters, ElementsAre(-1, 3, -1, 3));
    EXPECT_THAT(codes, testing::Each(0)) << "a lost frame is no failure of the update";
    // Update 3 keeps update 2's inputs (frame 1's value), and update 4 gets frame 3's value 3
    // directly.
    EXPECT_THAT(inputs, ElementsAre(Filled(0), Filled(1), Filled(1), Filled(3)));
}

TEST(EthercatCycle, QueuedSoemErrorFailsEveryUpdateFromThenOn) {
    SimBusFile bus("slave echo\nerror 2\n");
    EthercatRig rig(EchoSlaves(1));
    ASSERT_NO_FATAL_FAILURE(Configure(rig));

    std::vector<int> codes;
    CaptureStderr();
    for (int k = 1; k <= 3; ++k) {
        hwlink_ethercat_update(&rig.e);
        codes.push_back(rig.error_code);
    }
    EXPECT_EQ(GetCapturedStderr(), "General SOEM error\nGeneral SOEM error\n");
    // The first update still succeeds. From the second on, each update stores -13 and writes the
    // line again, so the error stays set.
    EXPECT_THAT(codes, ElementsAre(0, -13, -13));
    EXPECT_NE(rig.e.comm, nullptr) << "the context stays";
    EXPECT_EQ(rig.current, 3) << "the exchange itself went on";
}

TEST(EthercatCycle, UpdateWithoutExposedSlavesStillExchangesFrames) {
    SimBusFile bus("slave echo\nslave echo\n");
    // An empty exposure list: the bus still holds two echo slaves.
    EthercatRig rig({});
    ASSERT_NO_FATAL_FAILURE(Configure(rig));
    hwlink_ethercat_update(&rig.e);
    hwlink_ethercat_update(&rig.e);
    EXPECT_EQ(rig.error_code, 0);
    // Both slaves still answer the frames, giving 6, even though no image is exposed.
    EXPECT_EQ(rig.current, 6);
}

// A slave gone from the bus (lost=) is in no state: the slaves that still answer make the
// bus-wide state alone, so only each slave's own state shows it (State=0: no answer).
TEST(EthercatCycle, StartAndStopFailuresReportTheSlavesAndKeepTheContext) {
    struct Case {
        char const* bus;
        int updates;  // cycles between start and stop
        void (*operation)(hwlink_ethercat*);
        int code;
        char const* report;
        char const* line;
    };
    // Start failures store -12 and stop failures -14. A slave held at its state (max=, hold=)
    // reports that state, an error flag shows as 16 added to the state (20, 24), and a slave gone
    // at or before the frame in flight reports State=0. The last case's third slave is not
    // exposed, yet it is reported.
    Case const cases[] = {
        {"slave echo\nslave echo max=4 al=0x11\n", 0, hwlink_ethercat_start, -12,
         "Slave 2 State=4 StatusCode=17 : Invalid requested state change\n",
         "Not all EtherCAT slaves reached Operational state\n"},
        {"slave echo flag=8 al=0x1b\nslave echo\n", 0, hwlink_ethercat_start, -12,
         "Slave 1 State=24 StatusCode=27 : Sync manager watchdog\n",
         "Not all EtherCAT slaves reached Operational state\n"},
        {"slave echo hold=8 al=0x11\nslave echo\n", 0, hwlink_ethercat_stop, -14,
         "Slave 1 State=8 StatusCode=17 : Invalid requested state change\n",
         "Not all EtherCAT slaves reached Safe-Operational state\n"},
        {"slave echo\nslave echo lost=0\n", 0, hwlink_ethercat_start, -12,
         "Slave 2 State=0 StatusCode=0 : No error\n",
         "Not all EtherCAT slaves reached Operational state\n"},
        {"slave echo\nslave echo lost=2\n", 3, hwlink_ethercat_stop, -14,
         "Slave 2 State=0 StatusCode=0 : No error\n",
         "Not all EtherCAT slaves reached Safe-Operational state\n"},
        {"slave echo lost=1\nslave echo\nslave echo lost=1\n", 1, hwlink_ethercat_stop, -14,
         "Slave 1 State=0 StatusCode=0 : No error\nSlave 3 State=0 StatusCode=0 : No error\n",
         "Not all EtherCAT slaves reached Safe-Operational state\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bus);
        SimBusFile bus(c.bus);
        EthercatRig rig(EchoSlaves(2));
        hwlink_ethercat_configure(&rig.e);
        ASSERT_EQ(rig.error_code, 0);
        // A stop is tried only after start and the listed updates, so that the lost= frame has
        // passed before the stop asks for state 4.
        if (c.operation == hwlink_ethercat_stop) {
            hwlink_ethercat_start(&rig.e);
            for (int k = 0; k < c.updates; ++k) hwlink_ethercat_update(&rig.e);
        }
        CaptureStdout();
        CaptureStderr();
        c.operation(&rig.e);
        EXPECT_EQ(GetCapturedStdout(), c.report);
        EXPECT_EQ(GetCapturedStderr(), c.line);
        EXPECT_EQ(rig.error_code, c.code);
        ASSERT_NE(rig.e.comm, nullptr);
        // One update after the failed change must still succeed: the context is kept and the bus
        // keeps exchanging frames.
        hwlink_ethercat_update(&rig.e);
        EXPECT_EQ(rig.error_code, 0) << "the bus keeps working after the failed change";
    }
}

TEST(EthercatCycle, StateChangesAndShutdownAskTheWholeBus) {
    SimBusFile bus("slave echo\n");
    EthercatRig rig(EchoSlaves(1));
    ASSERT_NO_FATAL_FAILURE(Configure(rig));
    hwlink_ethercat_stop(&rig.e);
    EXPECT_EQ(rig.error_code, 0);
    size_t const before = bus.Trace().size();
    // Set to nonzero beforehand so the check below shows shutdown storing 0.
    rig.error_code = 1;
    hwlink_ethercat_shutdown(&rig.e);
    EXPECT_EQ(rig.error_code, 0);
    EXPECT_EQ(rig.e.comm, nullptr);

    auto trace = bus.Trace();
    EXPECT_THAT(std::vector<std::string>(trace.begin() + static_cast<long>(before), trace.end()),
                ElementsAre("ecx_writestate slave=0 state=1", "ecx_close"));
    // Start asked the whole bus for state 8 (OP) and waited for it, and stop asked for state 4.
    EXPECT_THAT(trace, testing::Contains("ecx_writestate slave=0 state=8"));
    EXPECT_THAT(trace, testing::Contains("ecx_statecheck slave=0 state=8 timeout=2000000 -> 8"));
    EXPECT_THAT(trace, testing::Contains("ecx_writestate slave=0 state=4"));
    // A counter of 3 for the single echo slave shows frames were exchanged after start.
    EXPECT_THAT(trace, testing::Contains("ecx_receive_processdata timeout=2000 -> 3"));
}

// The mobile base of the example program: a power-management board and four drives, the first
// driven by opposite torques, the board commanded once.
TEST(EthercatCycle, MobileBaseDrivesThroughTheMappingBlocks) {
    SimBusFile bus(MobileBaseBus());
    // The rig exposes 5 slaves: image 0 is the power board and images 1 to 4 are the drives.
    EthercatRig rig(MobileBaseSlaves());
    ASSERT_NO_FATAL_FAILURE(Configure(rig));
    EXPECT_EQ(rig.initial, 7);

    int const drives = 4;
    std::vector<hwlink_kelo_drive_api_msr_pdo> msr(drives);
    std::vector<hwlink_kelo_drive_api_cmd_pdo> cmd(drives);
    // Two wheels per drive give 8 wheel velocities, indexed drive times 2 plus wheel.
    double whl_vel[8] = {}, pvt_pos[4] = {}, pvt_off[4] = {};
    hwlink_ctrl_mode mode[4] = {HWLINK_CTRL_MODE_FORCE, HWLINK_CTRL_MODE_FORCE,
                                HWLINK_CTRL_MODE_FORCE, HWLINK_CTRL_MODE_FORCE};
    // Only drive 0 gets torque, +1 and -1 on its two wheels; every other wheel gets 0.
    double trq[8] = {1.0, -1.0}, trq_const[8], max_current[8];
    std::fill(std::begin(trq_const), std::end(trq_const), 0.29);
    std::fill(std::begin(max_current), std::end(max_current), 10.0);
    hwlink_kelo_drive_encoder enc{&drives, msr.data(), nullptr, whl_vel, pvt_off, pvt_pos, nullptr};
    hwlink_kelo_drive_actuator act{&drives, cmd.data(), mode,        nullptr,
                                   trq,     nullptr,    max_current, trq_const};
    hwlink_mirel_power_board_api_msr_pdo pb_msr{};
    // The command values 0 and 32 show up in the bus record below as shutdown=0 command=32.
    hwlink_mirel_power_board_api_cmd_pdo pb_cmd{0, 32};
    double volt = 0, cur = 0, pwr = 0;
    hwlink_mirel_power_board board{&pb_msr, &pb_cmd, nullptr, nullptr, &volt, &cur, &pwr};

    for (int k = 0; k < 200; ++k) {
        // Commands computed at the end of loop k go out with the frame of loop k+1.
        std::memcpy(rig.Output(0).data(), &pb_cmd, sizeof pb_cmd);
        for (int d = 0; d < drives; ++d)
            std::memcpy(rig.Output(d + 1).data(), &cmd[d], sizeof cmd[d]);
        hwlink_ethercat_update(&rig.e);
        ASSERT_EQ(rig.error_code, 0);
        std::memcpy(&pb_msr, rig.Input(0).data(), sizeof pb_msr);
        for (int d = 0; d < drives; ++d)
            std::memcpy(&msr[d], rig.Input(d + 1).data(), sizeof msr[d]);
        // The mapping blocks run after the copies: the encoder reads msr into velocities and pivot
        // positions, the actuator writes the next cmd from torques, and the board block turns its
        // measurement into voltage, current and power.
        hwlink_kelo_drive_encoder_update(&enc);
        hwlink_kelo_drive_actuator_update(&act);
        hwlink_mirel_power_board_update(&board);
    }
    // The last frame had all 5 exposed slaves answering, 3 each.
    EXPECT_EQ(rig.current, 5 * 3);
    EXPECT_EQ(rig.AllConnected(), std::vector<bool>(5, true));
    EXPECT_GT(whl_vel[0], 1.0) << "positive torque turns the first wheel forward";
    EXPECT_LT(whl_vel[1], -1.0);
    EXPECT_GT(pvt_pos[0], 0.0) << "opposite wheel speeds turn the pivot";
    // Index 2 is drive 1's first wheel, which had no torque.
    EXPECT_EQ(whl_vel[2], 0.0) << "drive 1 has no torque";
    EXPECT_FLOAT_EQ(volt, 51.2f);
    EXPECT_FLOAT_EQ(cur, 2.5f);
    EXPECT_FLOAT_EQ(pwr, 128.0f);
    EXPECT_THAT(bus.Record(),
                HasSubstr("slave=1 name=KELO_ECAT_FRD2_PMU1.0 shutdown=0 command=32"));
}

}  // namespace

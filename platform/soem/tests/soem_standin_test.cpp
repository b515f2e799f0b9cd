// The SOEM stand-in: bus files, discovery and mapping, slave states, frames and device models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SimBusFile.h"
#include "soem_standin.h"

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A master context over records of its own, as a program using SOEM wires it.
struct Master {
    // Entry 0 of the slave list stands for the whole bus, as in SOEM: RequestAll writes its state,
    // and the tests read real slaves from index 1 up to count.
    static constexpr int kSlaves = 16;
    ec_slavet slaves[kSlaves]{};
    ec_groupt groups[2]{};
    int count = 0;
    ec_eringt elist{};
    boolean error = FALSE;
    ecx_portt port{};
    // Process image handed to ecx_config_map_group: the outputs of all slaves come first, then
    // their inputs, and each slave's pointers land inside it.
    uint8 map[4096]{};
    ecx_contextt ctx{};

    // ctx holds pointers into this same object, so a copy of a Master would still drive the first
    // one's records.
    Master() {
        ctx.port = &port;
        ctx.slavelist = slaves;
        ctx.slavecount = &count;
        ctx.maxslave = kSlaves;
        ctx.grouplist = groups;
        ctx.maxgroup = 2;
        ctx.elist = &elist;
        ctx.ecaterror = &error;
    }
    // The threads test closes its context before this runs too, so this also closes a context that
    // is already closed.
    ~Master() { ecx_close(&ctx); }

    // Opens, discovers and maps; the number of mapped bytes.
    int Bring_up() {
        // EXPECT rather than ASSERT, so a failed open still goes on to mapping and returns its
        // byte count for the caller to check.
        EXPECT_EQ(ecx_init(&ctx, "eno1"), 1);
        EXPECT_GT(ecx_config_init(&ctx, 1), 0);
        // For three slaves with 6+36 output and 30+172 input bytes this returns 244.
        return ecx_config_map_group(&ctx, map, 0);
    }
    // Returns the working counter of the frame, or EC_NOFRAME when none came back within the 2000
    // microsecond wait.
    int Exchange() {
        ecx_send_processdata(&ctx);
        return ecx_receive_processdata(&ctx, 2000);
    }
    // Writing the state into entry 0 and then writing state for slave 0 requests that state from
    // every slave at once.
    void RequestAll(uint16 state) {
        slaves[0].state = state;
        ecx_writestate(&ctx, 0);
    }
    template <typename T>
    T In(int slave, size_t offset) const {
        T v;
        std::memcpy(&v, slaves[slave].inputs + offset, sizeof v);
        return v;
    }
    template <typename T>
    void Out(int slave, size_t offset, T v) {
        std::memcpy(slaves[slave].outputs + offset, &v, sizeof v);
    }
};

TEST(SoemStandin, RejectsBusFilesItCannotRead) {
    struct Case {
        std::string body;
        char const* why;
    };
    // The 1023-byte line is one byte past the limit, and the zero-byte body is built with an
    // explicit length of 19 so the string keeps the zero and the text after it.
    Case const cases[] = {
        {"bogus 1", ":3: unknown directive \"bogus\""},  // after trace and record
        {"slave robot", "unknown model \"robot\""},
        {"slave echo colour=red", "unknown slave key \"colour\""},
        {"slave echo in=x", "in= wants a number up to 65535"},
        {"slave echo in=-1", "in= wants a number"},
        {"slave echo product=0x", "product= wants a number"},
        {"slave echo max=16", "max= wants an AL state"},
        {"slave echo lost=soon", "lost= wants a frame number"},
        // The board readings that fill 16-bit fields are whole numbers that fit them.
        {"slave kelo_power soc=70000", ":3: soc= wants a number up to 65535"},
        {"slave kelo_power soc=-1", ":3: soc= wants a number up to 65535"},
        {"slave kelo_power soc=42.5", ":3: soc= wants a number up to 65535"},
        {"slave mirel_pmu status=1e10", ":3: status= wants a number up to 65535"},
        {"slave mirel_pmu status=0x10000", ":3: status= wants a number up to 65535"},
        // The other readings fill floats: a number past a float's range would read as infinite.
        {"slave mirel_pmu voltage=1e39", ":3: voltage= wants a number within a float's range"},
        {"slave kelo_power current=-3.5e38", ":3: current= wants a number within a float's"},
        {"slave mirel_pmu power=1e300", ":3: power= wants a number within a float's range"},
        {"slave mirel_pmu voltage=nan", ":3: voltage= wants a number within a float's range"},
        {"slave echo name=ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJX", "name longer than 40 bytes"},
        {"slave echo noequals", "expected key=value"},
        {"drop", "drop wants a frame number"},
        {"error 1 2", "extra words after error"},
        {"raise 0 1", "raise wants a signal number 1..64"},
        {"raise 2", "raise wants a call number"},
        {"raise 2 0", "raise wants a call number of 1 or more"},  // calls count from 1
        {"raise 2 1\nraise 15 1", "a second raise line"},
        {"raise 2 1 1", "extra words after raise"},
        {"trace", "trace without a path"},
        {"trace /tmp/x", "a second trace file"},
        {std::string(1023, '#'), "line longer than 1022 bytes"},
        // A zero byte used to end the text early, and the line was called too long.
        {std::string("slave echo\0 name=x", 19), ":3: line holds a zero byte"},
    };
    // A fresh folder, bus file and context for every case; the SimBusFile destructor removes
    // HWLINK_SIM_BUS again before the next case sets it.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        SimBusFile bus(c.body);
        Master m;
        CaptureStderr();
        EXPECT_EQ(ecx_init(&m.ctx, "eno1"), 0);
        std::string const err = GetCapturedStderr();
        EXPECT_THAT(err, testing::StartsWith("soem_standin: " + bus.Path() + ":"));
        EXPECT_THAT(err, HasSubstr(c.why));
        // A refused bus file leaves the port without a bus, so nothing is left open to close.
        EXPECT_EQ(m.port.bus, nullptr);
    }
}

TEST(SoemStandin, OpensOnlyWhatIsSimulated) {
    Master m;
    // Cleared first so that no variable left by another test can name a bus file.
    unsetenv("HWLINK_SIM_BUS");
    CaptureStderr();
    EXPECT_EQ(ecx_init(&m.ctx, "eno1"), 0);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("HWLINK_SIM_BUS names no bus file"));

    SimBusFile bus("interface eth1\nslave echo\n");
    CaptureStderr();
    EXPECT_EQ(ecx_init(&m.ctx, "eth2"), 0);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("is on eth1, not on eth2"));
    EXPECT_EQ(ecx_init(&m.ctx, "eth1"), 1);
    // With the interface matched, the single echo slave is found.
    EXPECT_EQ(ecx_config_init(&m.ctx, 1), 1);
}

// A program may run several buses, each context on a thread of its own, as SOEM's explicit
// contexts allow: contexts opened and closed on one thread never disturb those of another.
TEST(SoemStandin, ContextsOnThreadsOfTheirOwnKeepTheirBuses) {
    // Three threads share one bus file, each opening, mapping, exchanging and closing its own
    // context 300 times; failures is atomic because all threads add to it.
    SimBusFile bus("slave echo\n");
    std::atomic<int> failures{0};
    auto const run = [&failures] {
        for (int k = 0; k < 300; ++k) {
            Master m;
            // One echo slave maps 16 bytes; the uint64 written at output offset 0 must come back
            // at input offset 0.
            if (m.Bring_up() != 16) ++failures;
            m.RequestAll(EC_STATE_OPERATIONAL);
            m.Out<uint64>(1, 0, static_cast<uint64>(k));
            // 3 is the working counter of one slave with both outputs (2) and inputs (1).
            if (m.Exchange() != 3 || m.In<uint64>(1, 0) != static_cast<uint64>(k)) ++failures;
            ecx_close(&m.ctx);
            if (m.port.bus != nullptr) ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(run);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
}

// Three slaves: the pmu has 6 output and 30 input bytes, the plain one none, the drive 36 and 172.
TEST(SoemStandin, DiscoversAndMapsOutputsBeforeInputs) {
    SimBusFile bus("slave mirel_pmu\nslave plain\nslave kelo_drive name=KELOD106\n");
    Master m;
    // Outputs 6 + 36 = 42 bytes come first, then inputs 30 + 172 = 202, for 244 in all.
    ASSERT_EQ(m.Bring_up(), 6 + 36 + 30 + 172);
    EXPECT_EQ(m.count, 3);
    EXPECT_STREQ(m.slaves[1].name, "KELO_ECAT_FRD2_PMU1.0");
    EXPECT_EQ(m.slaves[1].eep_id, 0x90001001u);
    EXPECT_STREQ(m.slaves[3].name, "KELOD106");
    EXPECT_EQ(m.slaves[3].eep_id, 0x02001001u);
    // The drive's outputs follow the pmu's at 6; the pmu's inputs start after all 42 output bytes,
    // and the drive's after the pmu's 30 input bytes, at 72.
    EXPECT_EQ(m.slaves[1].outputs, m.map);
    EXPECT_EQ(m.slaves[3].outputs, m.map + 6);
    EXPECT_EQ(m.slaves[1].inputs, m.map + 42);
    EXPECT_EQ(m.slaves[3].inputs, m.map + 72);
    EXPECT_EQ(m.slaves[3].Ibits, 172 * 8);
    EXPECT_EQ(m.slaves[2].inputs, nullptr) << "no process data, no pointer";
    EXPECT_EQ(m.slaves[2].outputs, nullptr);
    EXPECT_EQ(m.groups[0].Obytes, 42u);
    EXPECT_EQ(m.groups[0].Ibytes, 202u);
    // Two slaves with outputs and inputs give 2 + 1 each: 2 x 3 = 6.
    EXPECT_EQ(m.groups[0].expectedWKC, 6);
}

TEST(SoemStandin, SlavesFollowStateRequestsWithinTheirLimits) {
    // Slave 2 stops at SAFE_OP (max=4) with AL code 0x11, slave 3 reaches OP with its error flag
    // and code 0x1b, slave 4 holds OP once reached.
    SimBusFile bus(
        "slave echo\nslave echo max=4 al=0x11\nslave echo flag=8 al=0x1b\n"
        "slave echo hold=8\n");
    Master m;
    m.Bring_up();
    // No state was requested before this check: mapping alone brings every slave to SAFE_OP.
    EXPECT_EQ(ecx_statecheck(&m.ctx, 0, EC_STATE_SAFE_OP, 2000000), EC_STATE_SAFE_OP);
    EXPECT_EQ(m.slaves[0].state, EC_STATE_SAFE_OP);

    m.RequestAll(EC_STATE_OPERATIONAL);
    // The whole-bus state is the OR of the slaves' states: 8 | 4 | 0x18 | 8 = 0x1c, which is not
    // OPERATIONAL alone.
    EXPECT_EQ(ecx_statecheck(&m.ctx, 0, EC_STATE_OPERATIONAL, 2000000),
              EC_STATE_OPERATIONAL | EC_STATE_SAFE_OP | EC_STATE_ERROR);
    // Reads each slave's own state and AL status code into its record.
    ecx_readstate(&m.ctx);
    uint16 const states[] = {m.slaves[1].state, m.slaves[2].state, m.slaves[3].state,
                             m.slaves[4].state};
    EXPECT_THAT(states, testing::ElementsAre(8, 4, 0x18, 8));
    EXPECT_EQ(m.slaves[2].ALstatuscode, 0x11);
    EXPECT_EQ(m.slaves[3].ALstatuscode, 0x1b);
    EXPECT_EQ(m.slaves[1].ALstatuscode, 0);

    // INIT clears slave 3's error flag with its state, while slave 4 keeps OP.
    m.RequestAll(EC_STATE_INIT);
    ecx_readstate(&m.ctx);
    EXPECT_EQ(m.slaves[3].state, EC_STATE_INIT) << "the error flag goes with the state";
    EXPECT_EQ(m.slaves[4].state, EC_STATE_OPERATIONAL) << "held";
    EXPECT_STREQ(ec_ALstatuscode2string(0x1b), "Sync manager watchdog");
}

TEST(SoemStandin, FramesCarryTheWorkingCounterOfTheSlavesPresent) {
    // Frames are numbered from 0 by each send: frame 1 is dropped, slave 3 is gone from frame 2
    // on, and an error is queued with frame 3.
    SimBusFile bus("slave echo\nslave echo in=0 out=4\nslave echo lost=2\ndrop 1\nerror 3\n");
    Master m;
    m.Bring_up();
    EXPECT_EQ(ecx_receive_processdata(&m.ctx, 2000), EC_NOFRAME) << "nothing sent yet";
    // Frame 0: 3 for each full echo slave plus 2 for the output-only one.
    EXPECT_EQ(m.Exchange(), 3 + 2 + 3);
    EXPECT_EQ(m.Exchange(), EC_NOFRAME) << "frame 1 is dropped";
    // Frame 2 loses the third slave's 3: 3 + 2.
    EXPECT_EQ(m.Exchange(), 3 + 2) << "the third slave is lost from frame 2";
    EXPECT_TRUE(m.slaves[3].islost);
    EXPECT_FALSE(ecx_iserror(&m.ctx));
    EXPECT_EQ(m.Exchange(), 5);
    // Once raised, the error flag stays set on later frames.
    EXPECT_TRUE(ecx_iserror(&m.ctx)) << "queued with frame 3, and it stays";
    EXPECT_TRUE(m.error);
    m.Exchange();
    EXPECT_TRUE(ecx_iserror(&m.ctx));
}

TEST(SoemStandin, KeloDriveTurnsItsWheelsAndPivot) {
    SimBusFile bus("slave kelo_drive\n");
    Master m;
    m.Bring_up();
    m.RequestAll(EC_STATE_OPERATIONAL);
    // Current control, opposite currents.
    m.Out<uint16>(1, 0, 3);
    m.Out<float>(1, 4, 2.0f);
    m.Out<float>(1, 8, -2.0f);
    for (int k = 0; k < 100; ++k) m.Exchange();
    EXPECT_GT(m.In<float>(1, 24), 1.0f) << "velocity_1";
    EXPECT_LT(m.In<float>(1, 72), -1.0f) << "velocity_2";
    EXPECT_GT(m.In<float>(1, 120), 0.5f) << "velocity_pivot";
    EXPECT_GT(m.In<float>(1, 116), 0.0f) << "encoder_pivot";
    // After 100 exchanges the last frame is number 99, and sensor_ts advances 1000 per frame.
    EXPECT_EQ(m.In<uint64>(1, 4), 99u * 1000u) << "sensor_ts of frame 99";
    EXPECT_FLOAT_EQ(m.In<float>(1, 144), 9.81f) << "accel_z";

    // Velocity control: the wheel approaches its set-point within the current limits.
    struct Case {
        float limit;
        float low, high;
    };
    // With a current limit of 10 the wheel gets close to the set-point of 5; with 0.1 it stays
    // near rest.
    for (Case c : {Case{10.0f, 4.5f, 5.0f}, Case{0.1f, 0.0f, 0.6f}}) {
        // Mode 11 with velocity set-point 5 for wheel 1 and 0 for wheel 2; offsets 12 and 16 carry
        // the upper and lower current limits.
        m.Out<uint16>(1, 0, 11);
        m.Out<float>(1, 4, 5.0f);
        m.Out<float>(1, 8, 0.0f);
        m.Out<float>(1, 12, c.limit);
        m.Out<float>(1, 16, -c.limit);
        for (int k = 0; k < 3000; ++k) m.Exchange();
        float const v = m.In<float>(1, 24);
        EXPECT_GE(v, c.low) << "limit " << c.limit;
        EXPECT_LE(v, c.high) << "limit " << c.limit;
    }
}

TEST(SoemStandin, PowerBoardsReportReadingsAndRecordCommandChanges) {
    // Power is not given, so it follows 48 x 1.5 = 72.
    SimBusFile bus("slave mirel_pmu voltage=48 current=1.5\nslave kelo_power soc=42\n");
    Master m;
    m.Bring_up();
    // Output offset 2 of the pmu takes its command; offset 8 of the power board takes
    // shutdown_command, as the record shows.
    m.Out<uint32>(1, 2, 32);
    m.Exchange();
    m.Exchange();
    m.Out<uint32>(1, 2, 4);
    m.Out<uint16>(2, 8, 1);
    m.Exchange();
    EXPECT_FLOAT_EQ(m.In<float>(1, 14), 48.0f);
    EXPECT_FLOAT_EQ(m.In<float>(1, 18), 72.0f) << "power follows voltage and current";
    EXPECT_EQ(m.In<uint16>(2, 54), 42) << "bmsm_soc";
    // Frame 0 records every slave's commands; frame 1 changes nothing and adds no line; frame 2
    // records both slaves, each having one changed command.
    EXPECT_EQ(bus.Record(),
              "frame=0 slave=1 name=KELO_ECAT_FRD2_PMU1.0 shutdown=0 command=32\n"
              "frame=0 slave=2 name=KELO_POWER_BOARD generic_command=0 charge_command=0 "
              "shutdown_command=0 power_device_id=0\n"
              "frame=2 slave=1 name=KELO_ECAT_FRD2_PMU1.0 shutdown=0 command=4\n"
              "frame=2 slave=2 name=KELO_POWER_BOARD generic_command=0 charge_command=0 "
              "shutdown_command=1 power_device_id=0\n");
}

TEST(SoemStandin, BoardReadingsReachTheEdgesOfTheirFields) {
    // FLT_MAX and 65535 are the largest values the reading fields accept, where 1e39 and 70000 are
    // refused above.
    SimBusFile bus(
        "slave mirel_pmu status=0xffff voltage=3.4028234e38 current=-3.4028234e38 power=0\n"
        "slave kelo_power soc=65535 status=0\n");
    Master m;
    m.Bring_up();
    m.Exchange();
    // The pmu's status sits at input offset 0, current at 10 and voltage at 14; the power board's
    // status at 8 and its state of charge at 54.
    EXPECT_EQ(m.In<uint16>(1, 0), 0xffff) << "status";
    EXPECT_FLOAT_EQ(m.In<float>(1, 14), 3.4028234e38f) << "voltage";
    EXPECT_FLOAT_EQ(m.In<float>(1, 10), -3.4028234e38f) << "current";
    EXPECT_EQ(m.In<uint16>(2, 8), 0) << "status";
    EXPECT_EQ(m.In<uint16>(2, 54), 65535) << "bmsm_soc";
}

TEST(SoemStandin, ModelsOfSlavesWithoutInputsStillTakeTheirOutputs) {
    // Each model builds its full input image but hands over only the bytes its slave has: none.
    SimBusFile bus("slave kelo_drive in=0\nslave mirel_pmu in=0\nslave kelo_power in=0\n");
    Master m;
    // With no inputs only the output bytes are mapped: 36 + 6 + 12 = 54.
    ASSERT_EQ(m.Bring_up(), 36 + 6 + 12);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(m.slaves[i].inputs, nullptr) << i;
    m.RequestAll(EC_STATE_OPERATIONAL);
    m.Out<uint32>(2, 2, 39);
    // Each output-only slave adds 2 to the working counter.
    EXPECT_EQ(m.Exchange(), 3 * 2) << "outputs only: 2 each";
    EXPECT_EQ(m.Exchange(), 3 * 2);
    // Only frame 0 is recorded, since frame 1 writes the same commands, and the drive adds no
    // record line.
    EXPECT_EQ(bus.Record(),
              "frame=0 slave=2 name=KELO_ECAT_FRD2_PMU1.0 shutdown=0 command=39\n"
              "frame=0 slave=3 name=KELO_POWER_BOARD generic_command=0 charge_command=0 "
              "shutdown_command=0 power_device_id=0\n");
}

}  // namespace

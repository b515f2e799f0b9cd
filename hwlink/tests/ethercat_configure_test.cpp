// hwlink_ethercat_configure on the simulated bus: every failure with its code, lines and
// clean-up, the buses it accepts, and the SOEM calls it makes.
#include <hwlink/functions/ethercat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "hwlink/src/nbx/ethercat/ethercat_alloc.h"
#include "hwlink/tests/EthercatRig.h"
#include "platform/soem/tests/SimBusFile.h"

using testing::ElementsAre;
using testing::EndsWith;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// An exposed slave matching one plain echo slave on the bus: position idx, name ECHO, product code
// 0x1, and 8 bytes each of inputs and outputs. Each fault case changes one of these fields, or the
// bus line, so that a single check fails.
ExposedSlave Echo(int idx) {
    return {idx, "ECHO", 0x1, 8, 8};
}

struct Outcome {
    std::string out;
    std::string err;
};

// Capture starts before the call and each getter ends its capture, so the two strings hold exactly
// what this one configure wrote: fault lines go to standard error and per-slave state reports to
// standard output.
Outcome Configure(EthercatRig& rig) {
    CaptureStdout();
    CaptureStderr();
    hwlink_ethercat_configure(&rig.e);
    Outcome o;
    o.out = GetCapturedStdout();
    o.err = GetCapturedStderr();
    return o;
}

// bus is the simulated bus description, slaves what the rig exposes, and code the value configure
// must store in rig.error_code.
struct FaultCase {
    char const* what;
    char const* bus;
    std::vector<ExposedSlave> slaves;
    int code;
    char const* line;
    char const* report;  // standard output before the line
};

// The codes run from -3 to -16. The order of the cases also pins the order of the checks: the
// slave count comes before indices, name before product code, and a slave's own checks finish
// before the next slave is looked at. An index is valid from 1 up to the slave count, so 0, -1 and
// 3 of 2 fail. The map holds at most 4096 bytes (4000 + 97 fails, 4000 + 96 passes). The bus al=
// value shows in the report in decimal, e.g. 0x1b as StatusCode=27. Only slaves short of the state
// are reported, exposed or not.
std::vector<FaultCase> const kFaults = {
    {"empty bus", "", {}, -3, "Failed to discover or configure slaves\n", ""},
    {"fewer slaves than exposed",
     "slave echo\n",
     {Echo(1), Echo(1)},
     -4,
     "Found less slaves than expected\n",
     ""},
    {"map of 4097 bytes", "slave plain in=4000 out=97\n", {}, -5, "I/O map is too small\n", ""},
    {"index 0",
     "slave echo\nslave echo\n",
     {Echo(0)},
     -6,
     "Found slave with an invalid index\n",
     ""},
    {"index above the count",
     "slave echo\nslave echo\n",
     {Echo(1), Echo(3)},
     -6,
     "Found slave with an invalid index\n",
     ""},
    {"negative index", "slave echo\n", {Echo(-1)}, -6, "Found slave with an invalid index\n", ""},
    // Both images would go to the one slave, the later over the earlier, the other none.
    {"a position exposed twice",
     "slave echo\nslave echo\n",
     {Echo(1), Echo(1)},
     -16,
     "Found slave exposed more than once\n",
     ""},
    {"a position exposed again later",
     "slave echo\nslave echo\nslave echo\n",
     {Echo(2), Echo(3), Echo(2)},
     -16,
     "Found slave exposed more than once\n",
     ""},
    {"name differs in case",
     "slave echo\n",
     {{1, "Echo", 0x1, 8, 8}},
     -7,
     "Found slave with incorrect name\n",
     ""},
    {"first failing slave decides",
     "slave echo\nslave echo\n",
     {{1, "ECHO", 0x9, 8, 8}, Echo(5)},
     -8,
     "Found slave with incorrect EEPROM ID\n",
     ""},
    {"name checked before product",
     "slave echo\n",
     {{1, "KELOD105", 0x9, 8, 8}},
     -7,
     "Found slave with incorrect name\n",
     ""},
    {"product code",
     "slave echo product=0x02001001\n",
     {Echo(1)},
     -8,
     "Found slave with incorrect EEPROM ID\n",
     ""},
    {"input size",
     "slave echo in=7\n",
     {Echo(1)},
     -9,
     "Found slave with incorrect input size\n",
     ""},
    {"output size",
     "slave echo\n",
     {{1, "ECHO", 0x1, 8, 9}},
     -10,
     "Found slave with incorrect output size\n",
     ""},
    {"inputs start inside a byte",
     "slave echo istart=4\n",
     {Echo(1)},
     -15,
     "Found slave with unaligned process data\n",
     ""},
    {"outputs start inside a byte",
     "slave echo ostart=1\n",
     {Echo(1)},
     -15,
     "Found slave with unaligned process data\n",
     ""},
    {"input bits not whole bytes",
     "slave echo ibits=60\n",
     {Echo(1)},
     -15,
     "Found slave with unaligned process data\n",
     ""},
    {"output bits not whole bytes",
     "slave echo obits=63 out=8\n",
     {Echo(1)},
     -15,
     "Found slave with unaligned process data\n",
     ""},
    {"SAFE-OP with the error flag",
     "slave echo\nslave echo flag=4 al=0x1b\n",
     {Echo(1), Echo(2)},
     -11,
     "Not all EtherCAT slaves reached Safe-Operational state\n",
     "Slave 2 State=20 StatusCode=27 : Sync manager watchdog\n"},
    {"stuck in PRE-OP",
     "slave echo max=2 al=0x1d\n",
     {Echo(1)},
     -11,
     "Not all EtherCAT slaves reached Safe-Operational state\n",
     "Slave 1 State=2 StatusCode=29 : Invalid output configuration\n"},
    {"an unexposed slave counts",
     "slave echo\nslave plain max=1\nslave plain max=2 al=0x99\n",
     {Echo(1)},
     -11,
     "Not all EtherCAT slaves reached Safe-Operational state\n",
     "Slave 2 State=1 StatusCode=0 : No error\n"
     "Slave 3 State=2 StatusCode=153 : Unknown AL status code\n"},
    // A slave that gives no state adds nothing to the bus-wide state the broadcast read makes.
    {"a slave that gives no state",
     "slave echo\nslave echo max=0\n",
     {Echo(1), Echo(2)},
     -11,
     "Not all EtherCAT slaves reached Safe-Operational state\n",
     "Slave 2 State=0 StatusCode=0 : No error\n"},
    {"an unexposed slave that gives no state",
     "slave echo\nslave plain max=0\nslave echo\n",
     {Echo(1), Echo(3)},
     -11,
     "Not all EtherCAT slaves reached Safe-Operational state\n",
     "Slave 2 State=0 StatusCode=0 : No error\n"},
};

TEST(EthercatConfigure, EachFaultStoresItsCodeWritesItsLineAndClosesTheBus) {
    for (auto const& c : kFaults) {
        SCOPED_TRACE(c.what);
        SimBusFile bus(c.bus);
        EthercatRig rig(c.slaves);
        // The flag is set before the call so that the all-false check below shows configure
        // clearing it on failure. With no exposed slaves there is no flag to set.
        if (!c.slaves.empty()) rig.e.is_connected[0] = true;
        Outcome o = Configure(rig);
        EXPECT_EQ(rig.error_code, c.code);
        EXPECT_EQ(o.err, c.line);
        EXPECT_EQ(o.out, c.report);
        // A failed configure frees its context and leaves comm null, which is what lets a later
        // configure start from scratch.
        EXPECT_EQ(rig.e.comm, nullptr);
        EXPECT_EQ(rig.AllConnected(), std::vector<bool>(c.slaves.size(), false));
        // Whatever failed after the interface opened: the bus is asked for INIT and closed.
        auto trace = bus.Trace();
        ASSERT_GE(trace.size(), 2u);
        // The slave count that config_init returned is kept in rig.initial even when a later check
        // fails.
        EXPECT_THAT(trace, testing::Contains("ecx_config_init usetable=1 -> " +
                                             std::to_string(rig.initial)));
        // The last two calls are a write of state 1 (INIT) to slave 0, which addresses every
        // slave, and then a close, whatever check failed after the interface opened.
        EXPECT_EQ(trace[trace.size() - 2], "ecx_writestate slave=0 state=1");
        EXPECT_EQ(trace.back(), "ecx_close");
        EXPECT_THAT(trace, testing::Not(testing::Contains(testing::StartsWith("ecx_send"))))
            << "no process data before the checks pass";
    }
}

TEST(EthercatConfigure, InterfaceThatDoesNotOpenLeavesNoContext) {
    // Without HWLINK_SIM_BUS there is no simulated bus at all. With it, the bus file names eth7
    // while the rig opens its default interface (eno1 in the trace below), so ecx_init fails
    // either way.
    for (bool simulated : {false, true}) {
        SCOPED_TRACE(simulated ? "bus on another interface" : "no simulated bus");
        SimBusFile bus("interface eth7\nslave echo\n");
        if (!simulated) unsetenv("HWLINK_SIM_BUS");
        EthercatRig rig({Echo(1)});
        rig.e.is_connected[0] = true;
        Outcome o = Configure(rig);
        EXPECT_EQ(rig.error_code, -2);
        // EndsWith rather than equality, since other text may come before the line on standard
        // error.
        EXPECT_THAT(o.err, EndsWith("\nFailed to initialize EtherCAT device\n"));
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(rig.e.comm, nullptr);
        EXPECT_FALSE(rig.Connected(0));
        // Only ecx_init appears: no INIT write and no close, because no interface was opened.
        EXPECT_THAT(bus.Trace(), testing::Each(testing::StartsWith("ecx_init")))
            << "nothing to close";
    }
}

// A network interface name has at most IFNAMSIZ - 1 bytes; SOEM copies the name it is given
// into a buffer of IFNAMSIZ (struct ifreq) unchecked, so a longer one (a typo, a launch
// parameter) is refused before the master sees it, as an interface that does not open.
TEST(EthercatConfigure, InterfaceNameLongerThanAnyInterfaceIsRefusedBeforeTheMaster) {
    SimBusFile bus("slave echo\n");
    // 16, 17 and 300 bytes are all past the 15-byte limit; the empty trace shows that none of them
    // reaches ecx_init.
    for (size_t length : {size_t{16}, size_t{17}, size_t{300}}) {
        SCOPED_TRACE(length);
        std::string const name(length, 'e');
        EthercatRig rig({Echo(1)}, name.c_str());
        Outcome o = Configure(rig);
        EXPECT_EQ(rig.error_code, -2);
        EXPECT_EQ(o.err, "Failed to initialize EtherCAT device\n");
        EXPECT_EQ(rig.e.comm, nullptr);
        EXPECT_TRUE(bus.Trace().empty()) << "the master was not called";
    }
    // The boundary case: 15 bytes plus the terminator fill IFNAMSIZ exactly, and configure goes on
    // to succeed on this bus.
    std::string const longest(15, 'e');
    EthercatRig rig({Echo(1)}, longest.c_str());
    Configure(rig);
    EXPECT_EQ(rig.error_code, 0) << "a name of 15 bytes fits";
}

// Stands in for hwlink_ethercat_calloc with the same two size arguments and fails every
// allocation.
void* NoMemory(size_t, size_t) {
    return nullptr;
}

TEST(EthercatConfigure, FailedAllocationTouchesNothing) {
    SimBusFile bus("slave echo\n");
    EthercatRig rig({Echo(1)});
    auto const saved = hwlink_ethercat_calloc;
    // The hook is swapped only around the one call and restored before any check, so later tests
    // allocate normally.
    hwlink_ethercat_calloc = NoMemory;
    Outcome o = Configure(rig);
    hwlink_ethercat_calloc = saved;
    EXPECT_EQ(rig.error_code, -1);
    EXPECT_EQ(o.err, "Failed to allocate memory for SOEM state\n");
    EXPECT_EQ(rig.e.comm, nullptr);
    // Allocation comes first, so its failure stores -1 before any SOEM call and leaves comm null.
    EXPECT_TRUE(bus.Trace().empty()) << "the bus was not touched";
}

struct AcceptedCase {
    char const* what;
    std::string bus;
    std::vector<ExposedSlave> slaves;
    // found is the slave count configure stores in rig.initial.
    int found;
};

TEST(EthercatConfigure, AcceptsTheEdgesOfWhatItChecks) {
    // Each case sits just inside one limit. The mobile base exposes 5 of its 7 slaves, index 2 of
    // 2 is allowed, 4096 bytes fit exactly, an empty exposure list is accepted, and a slave with
    // 0-byte images passes the size and alignment checks.
    AcceptedCase const cases[] = {
        {"more slaves than exposed", MobileBaseBus(), MobileBaseSlaves(), 7},
        {"index equal to the count", "slave echo\nslave echo\n", {Echo(2)}, 2},
        {"map of exactly 4096 bytes",
         "slave plain in=4000 out=96\n",
         {{1, "PLAIN", 0x2, 4000, 96}},
         1},
        {"no slave exposed", "slave echo\n", {}, 1},
        {"slave without process data", "slave plain\n", {{1, "PLAIN", 0x2, 0, 0}}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SimBusFile bus(c.bus);
        EthercatRig rig(c.slaves);
        Outcome o = Configure(rig);
        EXPECT_EQ(rig.error_code, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, "");
        EXPECT_NE(rig.e.comm, nullptr);
        EXPECT_EQ(rig.initial, c.found);
        // Configure leaves the found count in rig.current; the first update replaces it with that
        // update's working counter.
        EXPECT_EQ(rig.current, c.found) << "the number of slaves found, until the first update";
        EXPECT_EQ(rig.AllConnected(), std::vector<bool>(c.slaves.size(), true));
        EXPECT_THAT(bus.Trace(),
                    testing::Contains("ecx_statecheck slave=0 state=4 timeout=2000000 -> 4"));
        // Two updates show that the accepted context actually exchanges frames, including the
        // first update, which finds configure's frame already received.
        hwlink_ethercat_update(&rig.e);
        hwlink_ethercat_update(&rig.e);
        EXPECT_EQ(rig.error_code, 0);
    }
}

// Streams are not captured here: a successful configure writes nothing to either.
TEST(EthercatConfigure, CallsTheMasterInOrderAndExchangesOneFrame) {
    SimBusFile bus("slave echo\nslave echo\n");
    EthercatRig rig({Echo(1), Echo(2)});
    hwlink_ethercat_configure(&rig.e);
    ASSERT_EQ(rig.error_code, 0);
    // The exact call sequence. Mapping group 0 gives 32 bytes, two slaves times 8 in plus 8 out.
    // Configure sends and receives one frame itself (frame 0), whose working counter is 6, i.e. 3
    // per slave with I/O.
    EXPECT_THAT(bus.Trace(), ElementsAre("ecx_init eno1 -> 1", "ecx_config_init usetable=1 -> 2",
                                         "ecx_config_map_group group=0 -> 32",
                                         "ecx_statecheck slave=0 state=4 timeout=2000000 -> 4",
                                         "ecx_readstate -> 4", "ecx_send_processdata frame=0",
                                         "ecx_receive_processdata timeout=2000 -> 6"));
}

// The flags after configure say what its frame found, as after an update: a slave that did
// not answer it is not connected.
TEST(EthercatConfigure, FlagsEachSlaveFromWhatItsFrameFound) {
    struct Case {
        char const* bus;
        std::vector<bool> connected;
    };
    Case const cases[] = {
        {"slave echo\nslave echo\n", {true, true}},
        {"slave echo\nslave echo lost=0\n", {true, false}},
        {"slave echo lost=0\nslave echo lost=0\n", {false, false}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bus);
        SimBusFile bus(c.bus);
        EthercatRig rig({Echo(1), Echo(2)});
        hwlink_ethercat_configure(&rig.e);
        ASSERT_EQ(rig.error_code, 0);
        EXPECT_EQ(rig.AllConnected(), c.connected);
        // The update receives frame 0, so its flags must agree with what configure set from that
        // same frame.
        hwlink_ethercat_update(&rig.e);
        EXPECT_EQ(rig.AllConnected(), c.connected) << "update agrees";
    }
}

TEST(EthercatConfigure, WorksWithoutConnectionFlags) {
    SimBusFile bus("slave echo\n");
    EthercatRig rig({Echo(1)});
    // With a null flag array, configure, start and update must each skip flagging and still
    // succeed.
    rig.e.is_connected = nullptr;
    hwlink_ethercat_configure(&rig.e);
    EXPECT_EQ(rig.error_code, 0);
    hwlink_ethercat_start(&rig.e);
    hwlink_ethercat_update(&rig.e);
    EXPECT_EQ(rig.error_code, 0);
}

TEST(EthercatConfigure, CanBeCalledAgainAfterAFailure) {
    // The name on the bus differs from the exposed ECHO, so the first call fails with -7.
    SimBusFile bus("slave echo name=OTHER\n");
    EthercatRig rig({Echo(1)});
    Configure(rig);
    ASSERT_EQ(rig.error_code, -7);
    // Only the bus changes: the same rig and context struct, left with comm null by the failure,
    // configure successfully.
    bus.Rewrite("slave echo\n");
    hwlink_ethercat_configure(&rig.e);
    EXPECT_EQ(rig.error_code, 0);
    EXPECT_NE(rig.e.comm, nullptr);
}

// Configuring again is how a caller starts over after a start or stop that failed (the context
// kept): the bus it holds goes down and its interface closes before the new one opens, so
// retries neither leak contexts nor leave interfaces open.
TEST(EthercatConfigure, ConfiguringAgainShutsTheHeldBusDownFirst) {
    // The second slave goes no higher than state 4 (SAFE-OP), so start, which asks for OP, fails
    // with -12 and keeps the context.
    SimBusFile bus("slave echo\nslave echo max=4 al=0x11\n");
    EthercatRig rig({Echo(1), Echo(2)});
    hwlink_ethercat_configure(&rig.e);
    ASSERT_EQ(rig.error_code, 0);
    CaptureStdout();
    CaptureStderr();
    hwlink_ethercat_start(&rig.e);
    // The start failure's report and line are read out only to end the capture; their text is
    // checked elsewhere.
    GetCapturedStdout();
    GetCapturedStderr();
    ASSERT_EQ(rig.error_code, -12);
    // Trace length before the retry, so the calls that the second configure makes can be picked
    // out.
    size_t const before = bus.Trace().size();

    bus.Rewrite("slave echo\nslave echo\n");
    hwlink_ethercat_configure(&rig.e);
    EXPECT_EQ(rig.error_code, 0);
    ASSERT_NE(rig.e.comm, nullptr);
    std::vector<std::string> const trace = bus.Trace();
    ASSERT_GE(trace.size(), before + 3);
    // The held bus is put to INIT and closed before ecx_init opens the interface again, so the old
    // context is shut down before the new one exists.
    EXPECT_THAT(std::vector<std::string>(trace.begin() + before, trace.begin() + before + 3),
                ElementsAre("ecx_writestate slave=0 state=1", "ecx_close", "ecx_init eno1 -> 1"));
    hwlink_ethercat_start(&rig.e);
    EXPECT_EQ(rig.error_code, 0) << "the bus brought up again";
}

TEST(EthercatConfigure, WiresTheContextOverItsOwnBlock) {
    // make_unique value-initializes the block. Every pointer checked below points into this same
    // block, so a copy of the struct would keep a context pointing into the original.
    auto c = std::make_unique<hwlink_ethercat_comm>();
    // Set beforehand so that the FALSE check below shows wiring resets SOEM's error flag itself.
    c->error = TRUE;
    hwlink_ethercat_comm_wire(c.get());
    ecx_contextt const& x = c->context;
    EXPECT_EQ(x.port, &c->port);
    EXPECT_EQ(x.slavelist, c->slave);
    EXPECT_EQ(x.slavecount, &c->slave_count);
    EXPECT_EQ(x.maxslave, HWLINK_ETHERCAT_MAX_SLAVES);
    EXPECT_EQ(x.grouplist, c->group);
    EXPECT_EQ(x.maxgroup, HWLINK_ETHERCAT_MAX_GROUPS);
    EXPECT_EQ(x.esibuf, c->esibuf);
    EXPECT_EQ(x.esimap, c->esimap);
    EXPECT_EQ(x.elist, &c->elist);
    EXPECT_EQ(x.idxstack, &c->idxstack);
    EXPECT_EQ(x.ecaterror, &c->error);
    EXPECT_EQ(c->error, FALSE);
    EXPECT_EQ(x.DCtime, &c->dc_time);
    EXPECT_EQ(x.SMcommtype, &c->sm_commtype);
    EXPECT_EQ(x.PDOassign, &c->pdo_assign);
    EXPECT_EQ(x.PDOdesc, &c->pdo_desc);
    EXPECT_EQ(x.eepSM, &c->eep_sm);
    EXPECT_EQ(x.eepFMMU, &c->eep_fmmu);
    // No hooks, automatic state changes, and no user data: the wrapper itself drives every state
    // change.
    EXPECT_EQ(x.FOEhook, nullptr);
    EXPECT_EQ(x.EOEhook, nullptr);
    EXPECT_EQ(x.manualstatechange, 0);
    EXPECT_EQ(x.userdata, nullptr);
}

// SOEM's own slave counter lives in the context; the working counter that each update stores in
// num_current_slaves (here 6 for two slaves, or -1) never overwrites it.
TEST(EthercatConfigure, SlaveCounterIsNotTheWorkingCounter) {
    // drop 3 loses frame 3. Update k receives frame k-1, so updates 2 and 3 count 6 (two slaves
    // times 3) and update 4, which gets the dropped frame, gives -1.
    SimBusFile bus("slave echo\nslave echo max=4 al=0x11\ndrop 3\n");
    EthercatRig rig({Echo(1), Echo(2)});
    hwlink_ethercat_configure(&rig.e);
    ASSERT_EQ(rig.error_code, 0);
    for (int k = 1; k <= 3; ++k) hwlink_ethercat_update(&rig.e);
    EXPECT_EQ(rig.current, 6);
    EXPECT_EQ(rig.e.comm->slave_count, 2);
    hwlink_ethercat_update(&rig.e);
    EXPECT_EQ(rig.current, -1);
    EXPECT_EQ(rig.e.comm->slave_count, 2);

    CaptureStdout();
    CaptureStderr();
    hwlink_ethercat_start(&rig.e);
    // The report still walks to slave 2 after the -1 update, so start uses SOEM's count of 2 and
    // not the working counter.
    EXPECT_EQ(GetCapturedStdout(),
              "Slave 2 State=4 StatusCode=17 : Invalid requested state change\n");
    EXPECT_EQ(GetCapturedStderr(), "Not all EtherCAT slaves reached Operational state\n");
}

}  // namespace

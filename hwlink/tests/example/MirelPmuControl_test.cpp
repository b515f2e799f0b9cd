// mirel-pmu-control as a black box: its arguments, and its runs on the simulated bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/soem/tests/SimBusFile.h"
#include "zaos/tests/RunProgram.h"

namespace {

std::string const kUsage = "Usage: " MIREL_PMU_CONTROL
                           " <iface> <command>\n"
                           "Example: " MIREL_PMU_CONTROL
                           " enp2s0 2\n"
                           "Commands:\n"
                           "  0: Base and torso off\n"
                           "  1: Base on, torso off\n"
                           "  2: Base on (default), torso on\n"
                           "  3: Base off, torso on\n"
                           "  4: Base on, torso on\n"
                           "  5: Do not shutdown PMU\n"
                           "  6: Shutdown PMU with delay\n";

// The bus of the mobile base: the board at position 1, then drives and other devices.
std::string const kBaseBus =
    "slave mirel_pmu voltage=48.5 current=1.25 power=60.625 status=3\n"
    "slave plain\n"
    "slave kelo_drive\n";

std::string const kBaseBusListing =
    "slave count: 3\n"
    "slave [1] has name [KELO_ECAT_FRD2_PMU1.0]\n"
    "slave [2] has name [PLAIN]\n"
    "slave [3] has name [KELOD105]\n";

ProgramResult RunTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), MIREL_PMU_CONTROL);
    return RunProgram(arguments);
}

TEST(MirelPmuControl, WrongArgumentsExitWithOneBeforeTouchingTheBus) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    Case const cases[] = {
        {{}, kUsage},
        {{"eno1"}, kUsage},
        {{"eno1", "7"}, "Invalid command: 7\n"},
        {{"eno1", "-1"}, "Invalid command: -1\n"},
        {{"eno1", "12abc"}, "Invalid command: 12\n"},
        // Far beyond int: clamped, never wrapped into the valid range.
        {{"eno1", "4294967298"}, "Invalid command: 2147483647\n"},
        {{"eno1", "-4294967295"}, "Invalid command: -2147483648\n"},
        // Read whole: text that is not a plain number is refused, never read as its start (a
        // typo must not become command 0, which switches base and torso off).
        {{"eno1", "abc"}, "Invalid command: \"abc\" is not a number 0..6\n"},
        {{"eno1", ""}, "Invalid command: \"\" is not a number 0..6\n"},
        {{"eno1", "2x"}, "Invalid command: \"2x\" is not a number 0..6\n"},
        {{"eno1", " 2"}, "Invalid command: \" 2\" is not a number 0..6\n"},
        {{"eno1", "0x4"}, "Invalid command: \"0x4\" is not a number 0..6\n"},
        {{"eno1", "2.0"}, "Invalid command: \"2.0\" is not a number 0..6\n"},
        {{"eno1", "x"}, "Invalid command: \"x\" is not a number 0..6\n"},
        {{"eno1", "2nd"}, "Invalid command: \"2nd\" is not a number 0..6\n"},
    };
    SimBusFile bus(kBaseBus);
    for (Case const& c : cases) {
        ProgramResult const run = RunTool(c.arguments);
        std::string const label = c.arguments.empty() ? "(none)" : c.arguments.back();
        EXPECT_EQ(run.ExitCode(), 1) << label;
        EXPECT_EQ(run.out, c.out) << label;
    }
    EXPECT_EQ(bus.Trace(), std::vector<std::string>{}) << "the bus was not opened";
}

TEST(MirelPmuControl, InterfaceThatCannotBeOpenedExitsWithZero) {
    {
        ProgramResult const run = RunTool({"eno1", "2"});  // no simulated bus: nothing to open
        EXPECT_EQ(run.ExitCode(), 0);
        EXPECT_EQ(run.out, "Failed to initialize EtherCAT\n");
    }
    SimBusFile bus("interface enp2s0\n" + kBaseBus);
    ProgramResult const run = RunTool({"eno1", "2"});
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.out, "Failed to initialize EtherCAT\n");
}

// An interface name longer than any interface can have never reaches the master, which copies
// it into a buffer of IFNAMSIZ bytes unchecked: the tool says the interface did not open.
TEST(MirelPmuControl, InterfaceNameLongerThanAnyInterfaceIsRefusedBeforeTheMaster) {
    SimBusFile bus(kBaseBus);
    ProgramResult const run = RunTool({std::string(64, 'e'), "2"});
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_EQ(run.out, "Failed to initialize EtherCAT\n");
    EXPECT_EQ(bus.Trace(), std::vector<std::string>{}) << "the bus was not opened";
}

TEST(MirelPmuControl, PrintsTheBoardsReadingsAndSendsTheCommandWord) {
    struct Case {
        std::string argument;
        int word;
    };
    // Text that is not a whole number ("x", "2nd") is refused: see the wrong-argument cases.
    Case const cases[] = {{"0", 4},  {"1", 7}, {"2", 32}, {"3", 36},
                          {"4", 39}, {"5", 0}, {"6", 65}, {"+2", 32}};
    for (Case const& c : cases) {
        SimBusFile bus(kBaseBus);
        ProgramResult const run = RunTool({"eno1", c.argument});
        EXPECT_EQ(run.ExitCode(), 0) << c.argument;
        EXPECT_EQ(run.out, kBaseBusListing +
                               "voltage: 48.500000\n"
                               "current: 1.250000\n"
                               "power: 60.625000\n"
                               "status: 3\n"
                               "time_stamp: 0\n")
            << c.argument;
        // The frame before the command carries the zeroed image, the next one the command (the
        // board records a change only).
        std::string const sent =
            c.word == 0 ? ""
                        : "frame=1 slave=1 name=KELO_ECAT_FRD2_PMU1.0 shutdown=0 command=" +
                              std::to_string(c.word) + "\n";
        EXPECT_EQ(bus.Record(),
                  "frame=0 slave=1 name=KELO_ECAT_FRD2_PMU1.0 shutdown=0 command=0\n" + sent)
            << c.argument;
        std::vector<std::string> const trace = bus.Trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), "ecx_writestate slave=0 state=8") << "OPERATIONAL requested last";
    }
}

TEST(MirelPmuControl, BusFailuresExitWithZeroAndSendNothing) {
    struct Case {
        char const* what;
        std::string bus;
        std::string out;
    };
    std::string drives;  // 20 drives and the board need more than the 4096-byte map
    for (int i = 0; i < 20; ++i) drives += "slave kelo_drive\n";
    std::string driveListing;
    for (int i = 2; i <= 21; ++i)
        driveListing += "slave [" + std::to_string(i) + "] has name [KELOD105]\n";
    Case const cases[] = {
        {"no slaves", "", "NO SLAVES!\n"},
        {"a slave stuck in PRE-OP", "slave mirel_pmu\nslave plain max=2\nslave plain max=2\n",
         "slave count: 3\n"
         "slave [1] has name [KELO_ECAT_FRD2_PMU1.0]\n"
         "slave [2] has name [PLAIN]\n"
         "slave [3] has name [PLAIN]\n"
         "EtherCAT slaves have not reached safe operational state\n"
         "Slave 2 State= 2\n"
         "Slave 3 State= 2\n"},
        {"a slave flagging an error in SAFE-OP", "slave mirel_pmu flag=4\n",
         "slave count: 1\n"
         "slave [1] has name [KELO_ECAT_FRD2_PMU1.0]\n"
         "EtherCAT slaves have not reached safe operational state\n"
         "Slave 1 State= 20\n"},
        {"another device at position 1", "slave kelo_drive\nslave mirel_pmu\n",
         "slave count: 2\n"
         "slave [1] has name [KELOD105]\n"
         "slave [2] has name [KELO_ECAT_FRD2_PMU1.0]\n"
         "Slave 1 is not a KELO_ECAT_FRD2_PMU1.0 power-management board\n"},
        {"a board with a short input image", "slave mirel_pmu in=20\n",
         "slave count: 1\n"
         "slave [1] has name [KELO_ECAT_FRD2_PMU1.0]\n"
         "Slave 1 is not a KELO_ECAT_FRD2_PMU1.0 power-management board\n"},
        {"a board without outputs", "slave mirel_pmu out=0\n",
         "slave count: 1\n"
         "slave [1] has name [KELO_ECAT_FRD2_PMU1.0]\n"
         "Slave 1 is not a KELO_ECAT_FRD2_PMU1.0 power-management board\n"},
        {"a process image beyond the map", "slave mirel_pmu\n" + drives,
         "slave count: 21\n"
         "slave [1] has name [KELO_ECAT_FRD2_PMU1.0]\n" +
             driveListing + "I/O map is too small\n"},
    };
    for (Case const& c : cases) {
        SimBusFile bus(c.bus);
        ProgramResult const run = RunTool({"eno1", "2"});
        EXPECT_EQ(run.ExitCode(), 0) << c.what;
        EXPECT_EQ(run.out, c.out) << c.what;
        EXPECT_EQ(bus.Record(), "") << c.what << ": no image was sent";
    }
}

TEST(MirelPmuControl, ReadingsAndCommandsTheBoardDidNotAnswerAreShownAsFailures) {
    // Frame 0 brings the readings, frame 1 carries the command. A full frame counts 6: 3 for the
    // board (inputs and outputs) and 3 for the drive; the plain device has no process data.
    std::string const readings =
        "voltage: 48.500000\n"
        "current: 1.250000\n"
        "power: 60.625000\n"
        "status: 3\n"
        "time_stamp: 0\n";
    std::string const zeroImage =
        "frame=0 slave=1 name=KELO_ECAT_FRD2_PMU1.0 shutdown=0 command=0\n";
    struct Case {
        char const* what;
        std::string fault;  // bus file lines added to the base bus, or its board's keys
        std::string out;
        std::string record;
    };
    Case const cases[] = {
        {"the frame of the readings is lost", "drop 0\n",
         "No readings from slave 1: working counter -1, expected 6\n", ""},
        {"the board drops off the bus before the readings", "lost=0",
         "No readings from slave 1: working counter 3, expected 6\n", ""},
        {"the frame of the command is lost", "drop 1\n",
         readings + "Command word 32 not confirmed by slave 1: working counter -1, expected 6\n",
         zeroImage},
        {"the board drops off the bus before the command", "lost=1",
         readings + "Command word 32 not confirmed by slave 1: working counter 3, expected 6\n",
         zeroImage},
    };
    for (Case const& c : cases) {
        bool const boardKey = c.fault.find('=') != std::string::npos;
        std::string body = kBaseBus;
        if (boardKey)
            body.insert(body.find('\n'), " " + c.fault);
        else
            body += c.fault;
        SimBusFile bus(body);
        ProgramResult const run = RunTool({"eno1", "2"});
        EXPECT_EQ(run.ExitCode(), 0) << c.what;
        EXPECT_EQ(run.out, kBaseBusListing + c.out) << c.what;
        EXPECT_EQ(bus.Record(), c.record) << c.what;
    }
}

}  // namespace

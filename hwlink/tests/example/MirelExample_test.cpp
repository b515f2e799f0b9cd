// mirel-example as a black box on the simulated bus: its cycle output, its clean stop on a
// signal and its failures.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/soem/tests/SimBusFile.h"
#include "zaos/tests/RunProgram.h"

namespace {

// The bus the program expects: the board at 1, drives at 3, 4, 6 and 7, other devices between.
std::string const kBaseBus =
    "slave mirel_pmu voltage=48.5 current=1.25 power=60.625\n"
    "slave plain\n"
    "slave kelo_drive\n"
    "slave kelo_drive\n"
    "slave plain\n"
    "slave kelo_drive\n"
    "slave kelo_drive\n";

// The cycles printed so far: each one is four drive lines, the board line and an empty line.
std::vector<std::string> Cycles(std::string const& out) {
    std::vector<std::string> cycles;
    size_t start = 0;
    for (size_t end; (end = out.find("\n\n", start)) != std::string::npos; start = end + 2) {
        cycles.push_back(out.substr(start, end + 1 - start));
    }
    return cycles;
}

struct DriveLine {
    int id = -1, conn = -1;
    double wheel0 = 0, wheel1 = 0, pivot = 0;
};

DriveLine ParseDrive(std::string const& cycle, int drive) {
    size_t line = 0;
    for (int i = 0; i < drive; ++i) line = cycle.find('\n', line) + 1;
    DriveLine d;
    std::sscanf(cycle.c_str() + line,
                "drive [id=%i, conn=%i]: w_vel[0]=%lf - w_vel[1]=%lf - p_pos=%lf", &d.id, &d.conn,
                &d.wheel0, &d.wheel1, &d.pivot);
    return d;
}

// Reads the program's output until it has printed `cycles` cycles (or closed it).
void ReadCycles(int fd, std::string& out, size_t cycles) {
    char buffer[4096];
    while (Cycles(out).size() < cycles) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Runs the program until it has printed `cycles` cycles, then sends it `signal`.
ProgramResult RunAndSignal(int signal, size_t cycles) {
    return RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
        ReadCycles(fd, out, cycles);
        ::kill(pid, signal);
    });
}

// Whether the program ends within `limit`; it stays to be reaped by RunProgram. Past the limit
// it is killed, so that a test never hangs on it.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    return false;
}

// Reads the program's output until the program closes it or `limit` passes; past the limit the
// program is killed, so that a test never hangs on it. Whether it closed its output in time.
bool ReadUntilClosed(pid_t pid, int fd, std::string& out, std::chrono::milliseconds limit) {
    char buffer[4096];
    auto const end = std::chrono::steady_clock::now() + limit;
    pollfd ready{fd, POLLIN, 0};
    while (std::chrono::steady_clock::now() < end && ::poll(&ready, 1, 100) >= 0) {
        if (!(ready.revents & (POLLIN | POLLHUP))) continue;
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    return false;
}

// The frames the program has sent so far.
size_t FramesSent(SimBusFile const& bus) {
    size_t frames = 0;
    for (std::string const& line : bus.Trace())
        frames += line.rfind("ecx_send_processdata", 0) == 0;
    return frames;
}

// The end of the trace of a stop that went in order: one more cycle carries the drives' stop
// command, then SAFE-OP (the bus's state and each slave's own: `lowest`, the lowest state read
// back, is 0 where a slave has gone), INIT, close.
void ExpectStoppedInOrder(SimBusFile const& bus, int lowest = 4) {
    std::vector<std::string> const trace = bus.Trace();
    ASSERT_GE(trace.size(), 7u);
    std::vector<std::string> const tail(trace.end() - 7, trace.end());
    EXPECT_EQ(tail[0].rfind("ecx_send_processdata", 0), 0u) << tail[0];
    EXPECT_EQ(tail[1], "ecx_iserror -> 0");
    EXPECT_EQ(tail[2], "ecx_writestate slave=0 state=4");
    EXPECT_EQ(tail[3].rfind("ecx_statecheck slave=0 state=4", 0), 0u) << tail[3];
    EXPECT_EQ(tail[4], "ecx_readstate -> " + std::to_string(lowest));
    EXPECT_EQ(tail[5], "ecx_writestate slave=0 state=1");
    EXPECT_EQ(tail[6], "ecx_close");
}

// The number of the last frame sent, -1 when none was.
long LastFrame(SimBusFile const& bus) {
    long last = -1;
    for (std::string const& line : bus.Trace())
        std::sscanf(line.c_str(), "ecx_send_processdata frame=%ld", &last);
    return last;
}

TEST(MirelExample, FirstCycleShowsTheImagesOfTheFrameExchangedBeforeTheLoop) {
    SimBusFile bus(kBaseBus);
    ProgramResult const run = RunAndSignal(SIGINT, 1);
    ASSERT_GE(Cycles(run.out).size(), 1u) << run.err;
    EXPECT_EQ(Cycles(run.out)[0],
              "drive [id=0, conn=1]: w_vel[0]= 0.00 - w_vel[1]= 0.00 - p_pos= 0.00\n"
              "drive [id=1, conn=1]: w_vel[0]= 0.00 - w_vel[1]= 0.00 - p_pos= 0.00\n"
              "drive [id=2, conn=1]: w_vel[0]= 0.00 - w_vel[1]= 0.00 - p_pos= 0.00\n"
              "drive [id=3, conn=1]: w_vel[0]= 0.00 - w_vel[1]= 0.00 - p_pos= 0.00\n"
              "power board conn=1: b_volt=48.50 - b_cur[1]= 1.25 - b_pwr=60.62\n");
    // The board was switched on (base and torso) before the loop.
    EXPECT_NE(bus.Record().find("shutdown=0 command=32\n"), std::string::npos) << bus.Record();
}

TEST(MirelExample, DriveZerosWheelsTurnOppositeWaysUntilASignalStopsTheBusInOrder) {
    // SIGHUP: the ssh session or terminal went; SIGQUIT: Ctrl-\.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SimBusFile bus(kBaseBus);
        ProgramResult const run = RunAndSignal(signal, 200);
        ASSERT_TRUE(run.Exited()) << strsignal(signal) << ": killed by "
                                  << strsignal(WTERMSIG(run.status));
        EXPECT_EQ(run.ExitCode(), 0) << strsignal(signal) << "\n" << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<std::string> const cycles = Cycles(run.out);
        ASSERT_GE(cycles.size(), 200u);
        std::string const& last = cycles.back();
        DriveLine const d0 = ParseDrive(last, 0);
        EXPECT_EQ(d0.conn, 1);
        EXPECT_GT(d0.wheel0, 0.0) << last;
        EXPECT_LT(d0.wheel1, 0.0) << last;
        EXPECT_DOUBLE_EQ(d0.wheel0, -d0.wheel1) << last;
        for (int i = 1; i < 4; ++i) {
            DriveLine const d = ParseDrive(last, i);
            EXPECT_EQ(d.id, i);
            EXPECT_EQ(d.wheel0, 0.0) << "only drive 0 has torques";
            EXPECT_EQ(d.wheel1, 0.0);
        }
        EXPECT_NE(last.find("power board conn=1: b_volt=48.50 - b_cur[1]= 1.25 - b_pwr=60.62\n"),
                  std::string::npos)
            << last;

        // After the signal: one more cycle carries the stop command, then SAFE-OP (the bus's
        // state and each slave's own), INIT, close.
        ExpectStoppedInOrder(bus);
    }
}

// Readings shown come from a frame that came back: a cycle whose frame was lost says so instead
// of printing the images of an earlier frame as if they were fresh.
TEST(MirelExample, CycleWithoutAFrameShowsNoReadings) {
    // Cycle k receives frame k (configure sent frame 0, switching the board on frame 1). 90
    // frames lost in a row: fewer than the 100 that end the run, so however late the signal
    // comes, the program is still running or running again.
    SimBusFile bus(kBaseBus + "drop 20 90\n");
    ProgramResult const run = RunAndSignal(SIGINT, 30);
    EXPECT_EQ(run.ExitCode(), 0) << run.err;
    std::vector<std::string> const cycles = Cycles(run.out);
    ASSERT_GE(cycles.size(), 30u);
    EXPECT_EQ(cycles[18].rfind("drive [id=0, conn=1]", 0), 0u) << cycles[18];
    for (size_t k = 19; k < 30; ++k)
        EXPECT_EQ(cycles[k], "no frame came back: no readings\n") << "cycle " << k + 1;
}

// Lost frames alone say nothing about the devices: 99 in a row (one fewer than end the run) are
// shown as such, and the run goes on once frames come back.
TEST(MirelExample, FramesLostForFewerThanAHundredCyclesDoNotEndTheRun) {
    SimBusFile bus(kBaseBus + "drop 20 99\n");
    ProgramResult const run = RunAndSignal(SIGINT, 130);
    EXPECT_EQ(run.ExitCode(), 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> const cycles = Cycles(run.out);
    ASSERT_GE(cycles.size(), 130u);
    EXPECT_EQ(cycles[117], "no frame came back: no readings\n");
    EXPECT_EQ(cycles[118].rfind("drive [id=0, conn=1]", 0), 0u) << cycles[118];
    ExpectStoppedInOrder(bus);
}

// `mirel-example | head`: a reader that leaves is a stop. The drives get the stop command and
// the bus goes down in order, then the program says why and exits with 74 (EX_IOERR), never
// killed by SIGPIPE with the bus running.
TEST(MirelExample, ReaderThatLeavesIsAStopThatBringsTheBusDown) {
    SimBusFile bus(kBaseBus);
    bool ended = false;
    ProgramResult const run =
        RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
            ReadCycles(fd, out, 50);
            // The reader leaves: the pipe's read end closes (RunProgram reads on from /dev/null).
            int const null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, fd);
            ::close(null);
            ended = EndsWithin(pid, std::chrono::seconds(10));
        });
    ASSERT_TRUE(ended) << "the program kept running without a reader";
    ASSERT_TRUE(run.Exited()) << "status " << run.status << ": killed by a signal";
    EXPECT_EQ(run.ExitCode(), 74);
    EXPECT_EQ(run.err, "Standard output closed by its reader: drives stopped, bus shut down\n");
    ExpectStoppedInOrder(bus);
}

// A reader that stops reading (a pager showing a full screen) holds neither the 1 kHz loop nor
// the stop: frames keep going once every pipe is full, what cannot be written is dropped and
// counted in the summary, and SIGTERM ends the program in order within 5 s whether or not the
// reader comes back.
TEST(MirelExample, ReaderThatStallsHoldsNeitherTheLoopNorTheStop) {
    for (bool comesBack : {false, true}) {
        SCOPED_TRACE(comesBack ? "the reader comes back after the signal"
                               : "the reader stays away");
        SimBusFile bus(kBaseBus);
        size_t framesInHalfASecond = 0;
        bool ended = false;
        ProgramResult const run =
            RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
                ReadCycles(fd, out, 1);
                // Within a second the program has filled every pipe between it and the reader.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                size_t const before = FramesSent(bus);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                framesInHalfASecond = FramesSent(bus) - before;
                ::kill(pid, SIGTERM);
                if (comesBack) ReadCycles(fd, out, SIZE_MAX);
                ended = EndsWithin(pid, std::chrono::seconds(5));
            });
        // Loose: a loaded machine skips cycles (see the rate test below); a blocked loop sends
        // none.
        EXPECT_GT(framesInHalfASecond, 125u);
        ASSERT_TRUE(ended) << "still running 5 s after SIGTERM";
        EXPECT_EQ(run.ExitCode(), 0) << run.err;
        EXPECT_EQ(run.err, "");
        ExpectStoppedInOrder(bus);
        if (!comesBack) continue;
        long cyclesRun = -1, skipped = -1, dropped = 0;
        size_t const summary = run.out.rfind("\n\n");
        ASSERT_NE(summary, std::string::npos);
        ASSERT_GE(std::sscanf(run.out.c_str() + summary + 2,
                              "%ld cycles run, %ld releases skipped, %ld cycle prints dropped\n",
                              &cyclesRun, &skipped, &dropped),
                  2)
            << run.out.substr(summary);
        EXPECT_EQ(static_cast<long>(Cycles(run.out).size()) + dropped, cyclesRun)
            << "every cycle printed or counted as dropped";
    }
}

// `mirel-example 2>&1 | less`: standard error is the pipe that the cycle prints fill while the
// pager waits. The wrapper's failure lines go there too, and must not hold the program: a stop
// that fails still brings the bus down and exits with 255 within its bound. (A drive gone ends
// the run by itself within a few cycles, before the pipe is full; one that stays operational
// makes the stop after SIGTERM fail into the full pipe.)
TEST(MirelExample, FailureLinesIntoTheStalledPipeOfTheCyclePrintsHoldNothing) {
    for (char const* drive : {"slave kelo_drive lost=3\n", "slave kelo_drive hold=8 al=0x11\n"}) {
        SCOPED_TRACE(drive);
        SimBusFile bus(kBaseBus.substr(0, kBaseBus.rfind("slave")) + drive);
        bool ended = false;
        ProgramResult const run =
            RunProgram({"/bin/sh", "-c", std::string("exec ") + MIREL_EXAMPLE + " 2>&1"}, {},
                       [&](pid_t pid, int fd, std::string& out) {
                           ReadCycles(fd, out, 1);
                           std::this_thread::sleep_for(std::chrono::seconds(2));  // pipes fill
                           ::kill(pid, SIGTERM);
                           ended = EndsWithin(pid, std::chrono::seconds(5));
                       });
        ASSERT_TRUE(ended) << "still running 5 s after SIGTERM";
        EXPECT_EQ(run.ExitCode(), 255);
        EXPECT_EQ(bus.Trace().back(), "ecx_close") << "the bus is shut down";
    }
}

// A program inherits its signal mask and ignored signals from whatever starts it (a launcher
// thread that blocked them, a script that runs it in the background, which ignores SIGINT and
// SIGQUIT). Either way SIGINT, SIGTERM and SIGQUIT stop the bus in order, and so does SIGHUP
// that was blocked: a stop that never comes leaves only SIGKILL, with the bus up. (SIGHUP that
// was ignored stays ignored: that is nohup's request, see below.)
TEST(MirelExample, StopsOnSignalsItsStarterBlockedOrIgnored) {
    for (bool blocked : {true, false}) {
        for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
            if (!blocked && signal == SIGHUP) continue;
            SCOPED_TRACE(std::string(strsignal(signal)) + (blocked ? " blocked" : " ignored"));
            SimBusFile bus(kBaseBus);
            sigset_t stops, previous;
            sigemptyset(&stops);
            sigaddset(&stops, signal);
            struct sigaction ignore {};
            struct sigaction saved {};
            ignore.sa_handler = SIG_IGN;
            // The child inherits both at fork; the test undoes them as soon as it runs.
            if (blocked) ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
            if (!blocked) ::sigaction(signal, &ignore, &saved);
            bool ended = false;
            ProgramResult const run =
                RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
                    if (blocked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                    if (!blocked) ::sigaction(signal, &saved, nullptr);
                    ReadCycles(fd, out, 5);
                    ::kill(pid, signal);
                    ended = EndsWithin(pid, std::chrono::seconds(5));
                });
            ASSERT_TRUE(ended) << "still running 5 s after the signal";
            EXPECT_EQ(run.ExitCode(), 0) << run.err;
            ExpectStoppedInOrder(bus);
        }
    }
}

// A stop asked at any step of start-up (the bus raises the signal right after that master call,
// from opening the interface to the exchange that switches the board on) is kept: start-up
// completes, the loop runs no cycle, and the stop goes the normal way with its summary.
TEST(MirelExample, SignalDuringStartUpSkipsTheLoopAndStopsTheBusInOrder) {
    int const startUpCalls = 13;  // ecx_init .. the exchange that switches the board on
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        for (int call = 1; call <= startUpCalls; ++call) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " after call " + std::to_string(call));
            SimBusFile bus("raise " + std::to_string(signal) + " " + std::to_string(call) + "\n" +
                           kBaseBus);
            // Guards the test against a program that forgets the stop: a few seconds, not for ever.
            ProgramResult const run =
                RunProgram({MIREL_EXAMPLE}, {}, [](pid_t pid, int fd, std::string& out) {
                    ReadUntilClosed(pid, fd, out, std::chrono::seconds(5));
                });
            EXPECT_EQ(run.ExitCode(), 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(run.out, "0 cycles run, 0 releases skipped\n");
            std::vector<std::string> const trace = bus.Trace();
            ASSERT_GE(trace.size(), static_cast<size_t>(startUpCalls));
            EXPECT_EQ(trace[startUpCalls - 1], "ecx_iserror -> 0");
            std::vector<std::string> const tail(trace.begin() + startUpCalls, trace.end());
            ASSERT_EQ(tail.size(), 8u) << "one stop cycle after start-up, then the bus goes down";
            EXPECT_EQ(tail[0].rfind("ecx_receive_processdata", 0), 0u) << tail[0];
            EXPECT_EQ(tail[1].rfind("ecx_send_processdata", 0), 0u) << tail[1];
            EXPECT_EQ(tail[3], "ecx_writestate slave=0 state=4");
            EXPECT_EQ(tail[7], "ecx_close");
        }
    }
}

// The 1 kHz loop runs at 1 kHz over seconds: from the first printed cycle until a signal 4 s
// later, the cycles run and the releases skipped (printed at the stop) count the grid's
// milliseconds, however loaded the machine; no burst ever lifts the cycles run above the grid's
// rate. A loop that slips by its own work and sleeps each cycle runs at about 900 Hz here and
// skips nothing. The cycles run alone are bounded loosely: a loaded machine skips some (499 a
// second were seen with three sanitized test suites running at once on 8 cores).
TEST(MirelExample, TheTorqueLoopRunsAtOneKilohertzOverSeconds) {
    using Clock = std::chrono::steady_clock;
    SimBusFile bus(kBaseBus);
    Clock::time_point first, signalled;
    size_t cyclesAtFirst = 0;
    ProgramResult const run =
        RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                out.append(buffer, static_cast<size_t>(n));
                if (cyclesAtFirst == 0 && out.find("\n\n") != std::string::npos) {
                    first = Clock::now();
                    cyclesAtFirst = Cycles(out).size();
                }
                if (cyclesAtFirst > 0 && Clock::now() - first >= std::chrono::seconds(4)) break;
            }
            signalled = Clock::now();
            ::kill(pid, SIGINT);
        });
    ASSERT_EQ(run.ExitCode(), 0) << run.err;
    ASSERT_GT(cyclesAtFirst, 0u);
    long cyclesRun = -1, skipped = -1;
    size_t const summary = run.out.rfind("\n\n");
    ASSERT_NE(summary, std::string::npos);
    ASSERT_EQ(std::sscanf(run.out.c_str() + summary + 2, "%ld cycles run, %ld releases skipped\n",
                          &cyclesRun, &skipped),
              2)
        << run.out.substr(summary);
    EXPECT_EQ(static_cast<size_t>(cyclesRun), Cycles(run.out).size());

    double const seconds = std::chrono::duration<double>(signalled - first).count();
    double const ran = static_cast<double>(Cycles(run.out).size() - cyclesAtFirst) / seconds;
    double const grid =
        static_cast<double>(static_cast<size_t>(cyclesRun + skipped) - cyclesAtFirst) / seconds;
    std::printf("mirel-example: %.1f cycles run and %.1f grid points per second over %.2f s\n", ran,
                grid, seconds);
    EXPECT_GT(grid, 975.0);
    EXPECT_LT(grid, 1025.0);
    EXPECT_LT(ran, 1025.0);
    EXPECT_GT(ran, 250.0);
}

TEST(MirelExample, UnexpectedBusEndsWith255AfterTheWrappersLine) {
    struct Case {
        char const* what;
        std::string bus;
        std::string err;
    };
    Case const cases[] = {
        {"a drive at position 1", "slave kelo_drive\n" + kBaseBus.substr(kBaseBus.find('\n') + 1),
         "Found slave with incorrect name\n"},
        {"a board with another product code",
         "slave mirel_pmu product=0x90001002\n" + kBaseBus.substr(kBaseBus.find('\n') + 1),
         "Found slave with incorrect EEPROM ID\n"},
        {"no drive at position 7", kBaseBus.substr(0, kBaseBus.rfind("slave")),
         "Found slave with an invalid index\n"},
    };
    for (Case const& c : cases) {
        SimBusFile bus(c.bus);
        ProgramResult const run = RunProgram({MIREL_EXAMPLE});
        EXPECT_EQ(run.ExitCode(), 255) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(bus.Trace().back(), "ecx_close") << c.what;
    }
}

// A stop that fails ends the program like any other failing call: 255 after the wrapper's
// line, without the summary of a clean stop, the bus shut down.
TEST(MirelExample, StopThatFailsEndsWith255WithoutTheSummary) {
    struct Case {
        char const* what;
        char const* drive;  // the drive at position 7
        char const* report;
    };
    Case const cases[] = {
        {"a drive that stays operational", "slave kelo_drive hold=8 al=0x11\n",
         "Slave 7 State=8 StatusCode=17 : Invalid requested state change\n"},
        // SIGINT (2) right after start-up, so that the stop cycle sends frame 2: the drive
        // leaves with it. (A drive that leaves while the loop runs ends the run by itself.)
        {"a drive gone from the bus", "slave kelo_drive lost=2\nraise 2 13\n",
         "Slave 7 State=0 StatusCode=0 : No error\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SimBusFile bus(kBaseBus.substr(0, kBaseBus.rfind("slave")) + c.drive);
        ProgramResult const run = RunAndSignal(SIGINT, 5);
        EXPECT_EQ(run.ExitCode(), 255);
        EXPECT_EQ(run.err, "Not all EtherCAT slaves reached Safe-Operational state\n");
        EXPECT_NE(run.out.find(c.report), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("cycles run"), std::string::npos) << run.out;
        EXPECT_EQ(bus.Trace().back(), "ecx_close") << "the bus is shut down all the same";
    }
}

// Every other signal whose default would end the program from outside takes the same stop
// (the faults of the program itself, SIGSEGV and the like, keep their default).
TEST(MirelExample, EveryOtherEndingSignalTakesTheSameStop) {
    int const signals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,  SIGXCPU,
                           SIGXFSZ, SIGIO,   SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
    for (int signal : signals) {
        SCOPED_TRACE(strsignal(signal));
        SimBusFile bus(kBaseBus);
        ProgramResult const run = RunAndSignal(signal, 5);
        ASSERT_TRUE(run.Exited()) << "killed by " << strsignal(WTERMSIG(run.status));
        EXPECT_EQ(run.ExitCode(), 0) << run.err;
        EXPECT_EQ(run.err, "");
        ExpectStoppedInOrder(bus);
    }
}

// nohup starts a program with SIGHUP ignored so that it outlives its terminal: that request is
// kept. Any stop signal still stops the bus in order.
TEST(MirelExample, SighupIgnoredByItsStarterStaysIgnored) {
    SimBusFile bus(kBaseBus);
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &saved);  // the child inherits it at fork
    size_t cyclesAfterHangup = 0;
    ProgramResult const run =
        RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
            ::sigaction(SIGHUP, &saved, nullptr);
            ReadCycles(fd, out, 5);
            ::kill(pid, SIGHUP);
            size_t const before = Cycles(out).size();
            ReadCycles(fd, out, before + 200);
            cyclesAfterHangup = Cycles(out).size() - before;
            ::kill(pid, SIGTERM);
        });
    EXPECT_GE(cyclesAfterHangup, 200u);
    EXPECT_EQ(run.ExitCode(), 0) << run.err;
    ExpectStoppedInOrder(bus);
}

// A device that leaves the bus (a wheel drive, the power board), a slave that stops answering,
// or a bus from which no frame comes back any more (a cable out) ends the run by itself: the
// drives still there get the stop command with the next cycle, the bus goes to SAFE-OP (which
// fails for the device gone, whose state reads 0) and down, and the program exits with 255 after
// a line that names what was lost. A base with a wheel unit gone must not drive the others on.
TEST(MirelExample, LostDeviceOrBusEndsTheRunByItselfWithTheStopSent) {
    std::string const upToLast = kBaseBus.substr(0, kBaseBus.rfind("slave"));
    std::string const afterBoard = kBaseBus.substr(kBaseBus.find('\n') + 1);
    auto driveLostAt4 = [&](int frame) {
        // Position 4 is the fourth line: the second drive, drive 1.
        std::string bus = kBaseBus;
        size_t const line = bus.find("slave kelo_drive\n", bus.find("slave kelo_drive\n") + 1);
        return bus.replace(line, 17, "slave kelo_drive lost=" + std::to_string(frame) + "\n");
    };
    struct Case {
        char const* what;
        std::string bus;
        long lostFrame;    // the first frame that went without the device (or without an answer)
        long framesAfter;  // frames sent after it at most: the stop's and the cycle's before
        int lowest;        // the lowest state read back at SAFE-OP
        std::string line;
    };
    Case const cases[] = {
        {"drive 1 lost at frame 3", driveLostAt4(3), 3, 2, 0,
         "Drive 1 at bus position 4 has left the bus\n"},
        {"drive 1 lost at frame 300", driveLostAt4(300), 300, 2, 0,
         "Drive 1 at bus position 4 has left the bus\n"},
        {"drive 3 lost at frame 1", upToLast + "slave kelo_drive lost=1\n", 1, 2, 0,
         "Drive 3 at bus position 7 has left the bus\n"},
        {"the power board lost at frame 50", "slave mirel_pmu lost=50\n" + afterBoard, 50, 2, 0,
         "Power board at bus position 1 has left the bus\n"},
        // No frame from frame 40 on: 100 cycles without one (the drives' own watchdog has
        // stopped them by then), then the stop cycle.
        {"no frame back from frame 40 on", kBaseBus + "drop 40 1000000\n", 40, 101, 4,
         "No frame came back for 100 cycles\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SimBusFile bus(c.bus);
        bool ended = false;
        ProgramResult const run =
            RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
                ended = ReadUntilClosed(pid, fd, out, std::chrono::seconds(10)) &&
                        EndsWithin(pid, std::chrono::seconds(5));
            });
        ASSERT_TRUE(ended) << "still driving 10 s after the loss, " << LastFrame(bus)
                           << " frames sent";
        EXPECT_EQ(run.ExitCode(), 255);
        EXPECT_EQ(run.err.substr(0, c.line.size()), c.line) << run.err;
        EXPECT_EQ(run.out.find("cycles run"), std::string::npos) << "not a clean stop";
        EXPECT_GE(LastFrame(bus), c.lostFrame);
        EXPECT_LE(LastFrame(bus), c.lostFrame + c.framesAfter);
        ExpectStoppedInOrder(bus, c.lowest);
    }
}

// Standard error that takes nothing at the moment a device is lost: a terminal whose output is
// stopped (Ctrl-S, or an ssh session whose link stalls until the terminal's buffer is full), or a
// pipe whose reader stalls. The failure lines must not hold the stop: the drives still there get
// the stop command and the bus goes down in order, as with a standard error that takes them.
TEST(MirelExample, StandardErrorThatTakesNothingHoldsNeitherTheStopNorTheShutdown) {
    std::string const upToLast = kBaseBus.substr(0, kBaseBus.rfind("slave"));
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "a terminal whose output is stopped" : "a full pipe");
        SimBusFile bus(upToLast + "slave kelo_drive lost=300\n");
        int holder = -1;  // keeps the terminal or the pipe open, and stalled, for the run
        std::string errPath;
        char fifoDir[] = "/tmp/mirel_stderr_XXXXXX";
        if (terminal) {
            int slave = -1;
            ASSERT_EQ(::openpty(&holder, &slave, nullptr, nullptr, nullptr), 0);
            errPath = ::ttyname(slave);
            ASSERT_EQ(::tcflow(slave, TCOOFF), 0);
            ::close(slave);
        } else {
            ASSERT_NE(::mkdtemp(fifoDir), nullptr);
            errPath = std::string(fifoDir) + "/err";
            ASSERT_EQ(::mkfifo(errPath.c_str(), 0600), 0);
            holder = ::open(errPath.c_str(), O_RDONLY | O_NONBLOCK);
            int const fill = ::open(errPath.c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fill, 0);
            std::string const block(4096, 'x');
            while (::write(fill, block.data(), block.size()) > 0) {
            }
            ::close(fill);
        }
        bool ended = false;
        ProgramResult const run =
            RunProgram({"/bin/sh", "-c", std::string("exec ") + MIREL_EXAMPLE + " 2>" + errPath},
                       {}, [&](pid_t pid, int fd, std::string& out) {
                           ended = ReadUntilClosed(pid, fd, out, std::chrono::seconds(10)) &&
                                   EndsWithin(pid, std::chrono::seconds(5));
                       });
        ::close(holder);
        if (!terminal) {
            ::unlink(errPath.c_str());
            ::rmdir(fifoDir);
        }
        ASSERT_TRUE(ended) << "still running 10 s after the loss, " << LastFrame(bus)
                           << " frames sent";
        EXPECT_EQ(run.ExitCode(), 255);
        EXPECT_LE(LastFrame(bus), 302) << "the stop command right after the loss";
        ExpectStoppedInOrder(bus, 0);
    }
}

// Started with standard error closed (a launcher that closes what it does not pass on): the
// descriptor the program opens next takes its number, and the cycle prints still reach the
// reader up to the summary of a clean stop.
TEST(MirelExample, ClosedStandardErrorLeavesTheCyclePrintsAlone) {
    SimBusFile bus(kBaseBus);
    ProgramResult const run =
        RunProgram({"/bin/sh", "-c", std::string("exec ") + MIREL_EXAMPLE + " 2>&-"}, {},
                   [&](pid_t pid, int fd, std::string& out) {
                       auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                       pollfd ready{fd, POLLIN, 0};
                       char buffer[4096];
                       while (Cycles(out).size() < 5 && std::chrono::steady_clock::now() < end) {
                           if (::poll(&ready, 1, 100) <= 0) continue;
                           ssize_t const n = ::read(fd, buffer, sizeof buffer);
                           if (n <= 0) break;
                           out.append(buffer, static_cast<size_t>(n));
                       }
                       ::kill(pid, SIGTERM);
                   });
    EXPECT_EQ(run.ExitCode(), 0);
    EXPECT_GE(Cycles(run.out).size(), 5u);
    EXPECT_NE(run.out.find(" cycles run, "), std::string::npos) << run.out.substr(0, 400);
    ExpectStoppedInOrder(bus);
}

// A cycle whose exchange fails (SOEM reports an error) ends the run through the same stop as
// a device lost: the frame of the failing cycle has left, the next one carries the drives' stop
// command, then SAFE-OP, INIT, close; never INIT straight from OP with the wheels still under
// the loop's last torque. The status is 255 after the wrapper's line.
TEST(MirelExample, FailedCycleTakesTheSameStop) {
    struct Case {
        char const* what;
        long errorFrame;
    };
    Case const cases[] = {
        {"the first cycle after start-up", 1},
        {"a cycle of the loop", 300},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SimBusFile bus(kBaseBus + "error " + std::to_string(c.errorFrame) + "\n");
        bool ended = false;
        ProgramResult const run =
            RunProgram({MIREL_EXAMPLE}, {}, [&](pid_t pid, int fd, std::string& out) {
                ended = ReadUntilClosed(pid, fd, out, std::chrono::seconds(10)) &&
                        EndsWithin(pid, std::chrono::seconds(5));
            });
        ASSERT_TRUE(ended);
        EXPECT_EQ(run.ExitCode(), 255);
        EXPECT_EQ(run.err.rfind("General SOEM error\n", 0), 0u) << run.err;
        EXPECT_EQ(run.out.find("cycles run"), std::string::npos) << "not a clean stop";
        EXPECT_EQ(LastFrame(bus), c.errorFrame + 1) << "one more frame: the stop command";
        std::vector<std::string> const trace = bus.Trace();
        ASSERT_GE(trace.size(), 5u);
        std::vector<std::string> const tail(trace.end() - 5, trace.end());
        EXPECT_EQ(tail[0], "ecx_writestate slave=0 state=4");
        EXPECT_EQ(tail[1].rfind("ecx_statecheck slave=0 state=4", 0), 0u) << tail[1];
        EXPECT_EQ(tail[2], "ecx_readstate -> 4");
        EXPECT_EQ(tail[3], "ecx_writestate slave=0 state=1");
        EXPECT_EQ(tail[4], "ecx_close");
    }
}

TEST(MirelExample, InterfaceThatCannotBeOpenedEndsWith255) {
    ProgramResult const run = RunProgram({MIREL_EXAMPLE});  // no simulated bus
    EXPECT_EQ(run.ExitCode(), 255);
    EXPECT_NE(run.err.find("Failed to initialize EtherCAT device\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

}  // namespace

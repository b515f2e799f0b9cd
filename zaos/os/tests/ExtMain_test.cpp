#include "zaos/os/ExtMain.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zaos/os/ZoApp.h"
#include "zaos/os/ZoOS.h"
#include "zaos/os/tests/ArgumentLoader.h"
#include "zaos/tests/ChildProcess.h"

// ExtMain installs signal handlers and locks memory: every run happens in a child process.

namespace {

// The runs expect a hang-up to stop them: started under nohup, the test program takes it back.
struct HangUpTakenBack {
    HangUpTakenBack() { std::signal(SIGHUP, SIG_DFL); }
} const hangUpTakenBack;

// An application scripted by its test: Init's result, signals raised inside Init or inside a
// given Process step, and the step on which Process reports that the application stopped.
struct Script {
    bool initResult = true;
    std::vector<int> initSignals;
    int signalStep = 0;  // 1-based; 0 = none
    std::vector<int> stepSignals;
    int stopStep = 0;  // Process returns false on this call; 0 = never
    int throwStep = 0;  // Process throws std::runtime_error on this call; 0 = never
};

class ScriptedApp : public ZoApp {
public:
    explicit ScriptedApp(Script script) : m_Script(std::move(script)) {}

    bool Init(int, char**) override {
        ++inits;
        sawSelf = ZoApp::Uni() == this;
        for (int signal : m_Script.initSignals) raise(signal);
        return m_Script.initResult;
    }
    void Exit() override { ++exits; }
    bool Process() override {
        ++processes;
        if (processes == m_Script.signalStep) {
            for (int signal : m_Script.stepSignals) raise(signal);
        }
        if (processes == m_Script.throwStep) throw std::runtime_error("step failed");
        return processes != m_Script.stopStep;
    }

    std::string Summary(int result) const {
        return "init=" + std::to_string(inits) + " process=" + std::to_string(processes) +
               " exit=" + std::to_string(exits) + " ret=" + std::to_string(result);
    }

    int inits = 0, processes = 0, exits = 0;
    bool sawSelf = false;

private:
    Script m_Script;
};

std::string RunScript(Script const& script) {
    ChildResult result = RunInChild([&](int fd) {
        ScriptedApp app(script);
        char arg0[] = "device";
        char* argv[] = {arg0, nullptr};
        int const ret = ExtMain(&app, 1, argv);
        ChildWrite(fd, app.Summary(ret));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    return result.output;
}

struct LifecycleCase {
    char const* name;
    Script script;
    char const* expected;
};

TEST(ExtMain, LifecycleTable) {
    LifecycleCase const cases[] = {
        {"init refuses", {false, {}, 0, {}, 0}, "init=1 process=0 exit=0 ret=0"},
        {"process stops on the third call", {true, {}, 0, {}, 3}, "init=1 process=3 exit=1 ret=0"},
        {"SIGINT inside the second step",
         {true, {}, 2, {SIGINT}, 0},
         "init=1 process=2 exit=1 ret=0"},
        {"SIGTERM inside the first step",
         {true, {}, 1, {SIGTERM}, 0},
         "init=1 process=1 exit=1 ret=0"},
        {"two signals in a row",
         {true, {}, 1, {SIGINT, SIGTERM}, 0},
         "init=1 process=1 exit=1 ret=0"},
        {"signal during Init", {true, {SIGTERM}, 0, {}, 0}, "init=1 process=0 exit=1 ret=0"},
        {"signal during a refused Init",
         {false, {SIGINT}, 0, {}, 0},
         "init=1 process=0 exit=0 ret=0"},
        {"stop and signal in one step",
         {true, {}, 2, {SIGINT}, 2},
         "init=1 process=2 exit=1 ret=0"},
    };
    for (LifecycleCase const& c : cases) EXPECT_EQ(RunScript(c.script), c.expected) << c.name;
}

// A step that throws ends ExtMain with its exception, and the application whose Init succeeded
// has been exited once when the program's main catches it (a device program puts its hardware
// in a safe state there). A hand-over asked for by the throwing step starts nothing.
TEST(ExtMain, AStepThatThrowsStillExitsTheApplicationOnce) {
    struct Case {
        char const* name;
        bool handOver;  // the throwing step first hands the entry to another application
        Script script;
        char const* expected;
    };
    Case const cases[] = {
        {"the first step throws",
         false,
         {true, {}, 0, {}, 0, 1},
         "init=1 process=1 exit=1 threw=step failed next=0"},
        {"the third step throws",
         false,
         {true, {}, 0, {}, 0, 3},
         "init=1 process=3 exit=1 threw=step failed next=0"},
        {"a step that signalled a stop throws",
         false,
         {true, {}, 2, {SIGTERM}, 0, 2},
         "init=1 process=2 exit=1 threw=step failed next=0"},
        {"a step hands over, then throws",
         true,
         {true, {}, 0, {}, 0, 2},
         "init=1 process=2 exit=1 threw=step failed next=0"},
    };
    for (Case const& c : cases) {
        ChildResult result = RunInChild([&](int fd) {
            struct HandingOver : ScriptedApp {
                using ScriptedApp::ScriptedApp;
                bool Process() override {
                    if (next != nullptr && processes + 1 == throwAt) {
                        GetEntry()->Init(next, 0, nullptr, 0, nullptr);
                    }
                    return ScriptedApp::Process();
                }
                ZoApp* next = nullptr;
                int throwAt = 0;
            } app(c.script);
            ScriptedApp next(Script{});
            if (c.handOver) {
                app.next = &next;
                app.throwAt = c.script.throwStep;
            }
            std::string threw = "nothing";
            try {
                ExtMain(&app, 0, nullptr);
            } catch (std::runtime_error const& e) {
                threw = e.what();
            }
            std::string const summary = app.Summary(0);  // ExtMain returned no value
            ChildWrite(fd, summary.substr(0, summary.find(" ret=")) + " threw=" + threw +
                               " next=" + std::to_string(next.inits));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << c.name << " " << result.status;
        EXPECT_EQ(result.output, c.expected) << c.name;
    }
}

// An Exit that throws (a safe-state command failed) after a stop signal, in a step or in Init:
// the exception leaves ExtMain to the program's main, which can still act on it, instead of
// ending the process (the entry's destructor used to run that Exit).
TEST(ExtMain, AnExitThatThrowsAfterAStopSignalLeavesExtMain) {
    struct Case {
        char const* name;
        Script script;
        char const* expected;
    };
    Case const cases[] = {
        {"SIGTERM in a step", {true, {}, 2, {SIGTERM}, 0}, "init=1 process=2 exit=1"},
        {"SIGINT in a step", {true, {}, 1, {SIGINT}, 0}, "init=1 process=1 exit=1"},
        {"SIGTERM in Init", {true, {SIGTERM}, 0, {}, 0}, "init=1 process=0 exit=1"},
        {"SIGINT in Init", {true, {SIGINT}, 0, {}, 0}, "init=1 process=0 exit=1"},
    };
    for (Case const& c : cases) {
        ChildResult result = RunInChild([&](int fd) {
            struct ThrowingExit : ScriptedApp {
                using ScriptedApp::ScriptedApp;
                void Exit() override {
                    ScriptedApp::Exit();
                    throw std::runtime_error("safe state failed");
                }
            } app(c.script);
            std::string threw = "nothing";
            try {
                ExtMain(&app, 0, nullptr);
            } catch (std::runtime_error const& e) {
                threw = e.what();
            }
            std::string const summary = app.Summary(0);
            ChildWrite(fd, summary.substr(0, summary.find(" ret=")) + " threw=" + threw);
        });
        EXPECT_TRUE(result.ExitedCleanly()) << c.name << " status " << result.status;
        EXPECT_EQ(result.output, c.expected + std::string(" threw=safe state failed")) << c.name;
    }
}

// A stop signal that arrives while ExtMain gets ready (handlers installed, memory locked, clock
// calibrating) starts nothing: no Init (a robot would power up and home for nothing), no Exit.
TEST(ExtMain, AStopWhileGettingReadyStartsNothing) {
    ChildResult result = RunInChild([](int fd) {
        ScriptedApp app(Script{});
        // Sends SIGTERM as soon as ExtMain's handler is in place, well before the clock's
        // calibration (0.1 s in a fresh process) is over.
        std::atomic<bool> sent{false};
        std::thread supervisor([&] {
            for (int i = 0; i < 5000; ++i) {
                struct sigaction action {};
                sigaction(SIGTERM, nullptr, &action);
                if (action.sa_handler != SIG_DFL) {
                    kill(getpid(), SIGTERM);
                    sent = true;
                    return;
                }
                usleep(100);
            }
        });
        int const ret = ExtMain(&app, 0, nullptr);
        supervisor.join();
        ChildWrite(fd, (sent ? "sent " : "not sent ") + app.Summary(ret));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "sent init=0 process=0 exit=0 ret=0");
}

// A stop signal already taken when a step starts a program and waits for it (the signal came
// while the program was being started, when every signal is held back until it runs): the wait
// ends at once instead of lasting the whole program.
TEST(ExtMain, AStopBeforeTheWaitForAStartedProgramEndsIt) {
    ChildResult result = RunInChild([](int fd) {
        struct StartingApp : ZoApp {
            int exits = 0;
            int64_t waitedMs = -1;
            bool Init(int, char**) override { return true; }
            void Exit() override { ++exits; }
            bool Process() override {
                raise(SIGTERM);
                auto const start = std::chrono::steady_clock::now();
                ZoOS::Execute(true, "sleep", "sleep 8");
                waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
                return true;
            }
        } app;
        fcntl(fd, F_SETFD, FD_CLOEXEC);  // the program does not hold the result pipe open
        ExtMain(&app, 0, nullptr);
        ChildWrite(fd, "exit=" + std::to_string(app.exits) +
                           (app.waitedMs >= 0 && app.waitedMs < 4000
                                ? " at once"
                                : " after " + std::to_string(app.waitedMs) + " ms"));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "exit=1 at once");
}

// A hang-up (the supervisor's terminal closed) and a quit from the keyboard end the program in
// order too, as SIGTERM does: the step completes and Exit runs, instead of the process ending
// with its hardware as it was.
// A hang-up that the program was started with ignored stays ignored: nohup ignores it so that
// the device outlives the session that started it. The other stop signals stop it however it
// was started (a shell's background job has the interrupt and quit ignored).
TEST(ExtMain, AHangUpStartedIgnoredStaysIgnored) {
    struct Case {
        int signal;
        char const* expected;
    } const cases[] = {
        {SIGHUP, "init=1 process=3 exit=1 ret=0"},
        {SIGINT, "init=1 process=1 exit=1 ret=0"},
        {SIGQUIT, "init=1 process=1 exit=1 ret=0"},
        {SIGTERM, "init=1 process=1 exit=1 ret=0"},
    };
    for (Case const& c : cases) {
        ChildResult result = RunInChild([&](int fd) {
            std::signal(c.signal, SIG_IGN);
            ScriptedApp app(Script{true, {}, 1, {c.signal}, 3});
            int const ret = ExtMain(&app, 0, nullptr);
            ChildWrite(fd, app.Summary(ret));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << result.status;
        EXPECT_EQ(result.output, c.expected) << strsignal(c.signal);
    }
}

// A program inherits its signal mask from whatever starts it (a launcher thread that blocked
// the stop signals): they stop it all the same, or only SIGKILL would, with Exit never run.
TEST(ExtMain, StopSignalsItsStarterBlockedStillStop) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        ChildResult result = RunInChild([&](int fd) {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, signal);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            ScriptedApp app(Script{true, {}, 1, {signal}, 3});
            int const ret = ExtMain(&app, 0, nullptr);
            ChildWrite(fd, app.Summary(ret));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << result.status;
        EXPECT_EQ(result.output, "init=1 process=1 exit=1 ret=0") << strsignal(signal);
    }
}

// A program the step asks to run and wait for once a stop has arrived is not started: its wait
// would end at once, and programs meant to run one after the other (calibrate, then move) would
// run at the same time, beside the application's Exit and after it.
TEST(ExtMain, AStepStartsNoProgramToWaitForOnceStopped) {
    std::string const made = ::testing::TempDir() + "extmain_started_" + std::to_string(getpid());
    std::remove(made.c_str());
    ChildResult result = RunInChild([&](int fd) {
        struct StartingApp : ZoApp {
            std::string path;
            int exits = 0;
            bool Init(int, char**) override { return true; }
            void Exit() override { ++exits; }
            bool Process() override {
                raise(SIGTERM);
                ZoOS::Execute(true, "touch", ("touch " + path).c_str());
                return true;
            }
        } app;
        app.path = made;
        ExtMain(&app, 0, nullptr);
        ChildWrite(fd, "exit=" + std::to_string(app.exits));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "exit=1");
    usleep(300000);  // a program started would have made the file by now
    EXPECT_NE(access(made.c_str(), F_OK), 0) << "the program ran after the stop";
    std::remove(made.c_str());
}

TEST(ExtMain, HangUpAndQuitAreStopsToo) {
    for (int signal : {SIGHUP, SIGQUIT}) {
        EXPECT_EQ(RunScript(Script{true, {}, 1, {signal}, 0}), "init=1 process=1 exit=1 ret=0")
            << strsignal(signal);
    }
}

// The application's Exit after a stop brings the hardware down: a stop ends none of its waits,
// whether the loop ended on the stop or the step that took it also reported a stop itself.
TEST(ExtMain, AStopEndsNoWaitOfTheExit) {
    for (bool stepStops : {false, true}) {
        ChildResult result = RunInChild([&](int fd) {
            struct HomingApp : ZoApp {
                bool stepStops = false;
                int64_t exitWaitedMs = -1;
                bool Init(int, char**) override { return true; }
                void Exit() override {
                    auto const start = std::chrono::steady_clock::now();
                    ZoOS::Execute(true, "sleep", "sleep 0.3");
                    exitWaitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
                }
                bool Process() override {
                    raise(SIGTERM);
                    return !stepStops;
                }
            } app;
            app.stepStops = stepStops;
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            ExtMain(&app, 0, nullptr);
            ChildWrite(fd, app.exitWaitedMs >= 250 ? "waited" : std::to_string(app.exitWaitedMs));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << stepStops << " status " << result.status;
        EXPECT_EQ(result.output, "waited") << (stepStops ? "the step stopped too" : "stop only");
    }
}

// A 100 ms wait of the calling thread through the one wait: "waited" when it ran its course,
// "ended" when a stop ended it.
std::string WaitOfAStep() {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    pollfd entry{fds[0], POLLIN, 0};
    timespec const wait{0, 100 * 1000 * 1000};
    int const ready = ExtMainPoll(&entry, 1, &wait);
    int const error = errno;
    close(fds[0]);
    close(fds[1]);
    if (ready == 0) return "waited";
    return ready < 0 && error == ECANCELED ? "ended" : "failed";
}

// A process forked by a step (no program executed) is not the device program: a stop that one of
// them takes ends no wait of the other. Before, both shared the stop event, so a helper killed by
// SIGTERM (or by SIGPIPE) ended every later wait of the program's steps at once, for good.
TEST(ExtMain, AForkedProcessAndTheProgramShareNoStop) {
    struct Case {
        char const* name;
        bool stopTheHelper;  // else the program is stopped while the helper waits
        char const* expected;
    } const cases[] = {
        {"helper stopped", true, "program waited, exit=1"},
        {"program stopped", false, "helper waited, exit=1"},
    };
    for (Case const& c : cases) {
        ChildResult result = RunInChild([&](int fd) {
            struct ForkingApp : ZoApp {
                bool stopTheHelper = false;
                int fd = -1, exits = 0;
                std::string report;
                bool Init(int, char**) override { return true; }
                void Exit() override { ++exits; }
                bool Process() override {
                    pid_t const helper = fork();
                    if (helper == 0) {
                        if (stopTheHelper) {
                            pause();
                        } else {
                            usleep(50000);  // the program has taken its stop by now
                            ChildWrite(fd, "helper " + WaitOfAStep() + ", ");
                        }
                        _exit(0);
                    }
                    if (stopTheHelper) {
                        usleep(20000);
                        kill(helper, SIGTERM);
                        waitpid(helper, nullptr, 0);
                        report = "program " + WaitOfAStep() + ", ";
                    } else {
                        raise(SIGTERM);
                        waitpid(helper, nullptr, 0);
                    }
                    return false;
                }
            } app;
            app.stopTheHelper = c.stopTheHelper;
            app.fd = fd;
            ExtMain(&app, 0, nullptr);
            ChildWrite(fd, app.report + "exit=" + std::to_string(app.exits));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << c.name << " status " << result.status;
        EXPECT_EQ(result.output, c.expected) << c.name;
    }
}

TEST(ExtMain, RunsUntilSigtermFromOutsideAndExitsOnce) {
    ChildResult result = RunInChild(
        [](int fd) {
            struct SlowApp : ZoApp {
                int fd = -1, processes = 0, exits = 0;
                bool Init(int, char**) override { return true; }
                void Exit() override { ++exits; }
                bool Process() override {
                    if (++processes == 1) ChildWrite(fd, "ready\n");
                    usleep(1000);
                    return true;
                }
            } app;
            app.fd = fd;
            int const ret = ExtMain(&app, 0, nullptr);
            ChildWrite(fd, "exit=" + std::to_string(app.exits) + " ret=" + std::to_string(ret) +
                               (app.processes > 0 ? " ran" : " idle"));
        },
        [](pid_t child, int fd, std::string& output) {
            bool const ready = ReadUntil(fd, output, "ready\n");
            kill(child, SIGTERM);
#if defined(__SANITIZE_THREAD__)
            // ThreadSanitizer can keep a signal for a forked child's thread without ever handing
            // it over: ask again until the child answers, for at most 10 s.
            pollfd answer{fd, POLLIN, 0};
            for (int i = 0; i < 50 && poll(&answer, 1, 200) == 0; ++i) kill(child, SIGTERM);
#endif
            EXPECT_TRUE(ready);
        });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "ready\nexit=1 ret=0 ran");
}

// A stop signal that arrives while a step waits for a started program ends that wait at once:
// the program (which would run for half a minute) does not hold up the stop.
TEST(ExtMain, StopSignalEndsAWaitForAStartedProgram) {
    auto const start = std::chrono::steady_clock::now();
    ChildResult result = RunInChild(
        [](int fd) {
            struct WaitingApp : ZoApp {
                int fd = -1, exits = 0;
                bool Init(int, char**) override { return true; }
                void Exit() override { ++exits; }
                bool Process() override {
                    ChildWrite(fd, "ready\n");
                    ZoOS::Execute(true, "sleep", "sleep 30");
                    return true;
                }
            } app;
            app.fd = fd;
            fcntl(fd, F_SETFD, FD_CLOEXEC);  // the program does not hold the result pipe open
            int const ret = ExtMain(&app, 0, nullptr);
            ChildWrite(fd, "exit=" + std::to_string(app.exits) + " ret=" + std::to_string(ret));
        },
        [](pid_t child, int fd, std::string& output) {
            EXPECT_TRUE(ReadUntil(fd, output, "ready\n"));
            usleep(100000);  // the step waits for the program
            kill(child, SIGTERM);
#if defined(__SANITIZE_THREAD__)
            pollfd answer{fd, POLLIN, 0};
            for (int i = 0; i < 50 && poll(&answer, 1, 200) == 0; ++i) kill(child, SIGTERM);
#endif
        });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "ready\nexit=1 ret=0");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The console's reader leaves (standard output is a pipe whose reading end closed): the next
// line printed is a stop, as SIGTERM is, so the application's Exit brings the hardware down,
// instead of the process being killed part-way through a step.
TEST(ExtMain, ConsoleReaderLeavingIsAStop) {
    ChildResult result = RunInChild([](int fd) {
        int console[2];
        if (pipe(console) != 0) return;
        dup2(console[1], STDOUT_FILENO);
        close(console[0]);  // the reader has gone
        close(console[1]);
        struct PrintingApp : ZoApp {
            int processes = 0, exits = 0;
            bool Init(int, char**) override { return true; }
            void Exit() override { ++exits; }
            bool Process() override {
                (void)!write(STDOUT_FILENO, "step\n", 5);
                return ++processes < 1000;
            }
        } app;
        int const ret = ExtMain(&app, 0, nullptr);
        // No step after the one that printed (none when ExtMain's own line came first).
        std::string const steps = app.processes <= 1 ? "one" : std::to_string(app.processes);
        ChildWrite(fd, "steps=" + steps + " exit=" + std::to_string(app.exits) +
                           " ret=" + std::to_string(ret));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "steps=one exit=1 ret=0");
}

TEST(ExtMain, RegistersTheApplicationAndPlainStopHandlers) {
    ChildResult result = RunInChild([](int fd) {
        std::string text = ZoApp::Uni() == nullptr ? "before=null" : "before=set";
        Script script;
        script.stopStep = 1;
        ScriptedApp app(script);
        ExtMain(&app, 0, nullptr);
        text += app.sawSelf ? " init=self" : " init=other";
        text += ZoApp::Uni() == &app ? " after=app" : " after=other";
        for (int signal : {SIGTERM, SIGINT}) {
            struct sigaction action {};
            sigaction(signal, nullptr, &action);
            bool const plain = (action.sa_flags & (SA_SIGINFO | SA_RESTART)) == 0 &&
                               action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
            bool const masks = sigismember(&action.sa_mask, SIGTERM) == 1 &&
                               sigismember(&action.sa_mask, SIGINT) == 1;
            text += plain && masks ? " handler" : " wrong-handler";
        }
        ChildWrite(fd, text);
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "before=null init=self after=app handler handler");
}

TEST(ExtMain, LocksMemoryOnlyWhenNothingBoundsTheLock) {
    struct Case {
        bool unlimited, privileged, lock;
    } const cases[] = {
        {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (Case const& c : cases) {
        EXPECT_EQ(ExtMainShouldLockMemory(c.unlimited, c.privileged), c.lock)
            << c.unlimited << c.privileged;
    }
}

// VmLck of this process in kB, -1 when unknown.
long LockedKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// An unprivileged program under the usual 8 MiB lock limit: before, the lock succeeded and then
// thread stacks and large blocks could no longer be mapped.
TEST(ExtMain, UnprivilegedProgramUnderALockLimitRunsUnlockedWithThreadsAndLargeBlocks) {
    ChildResult result = RunInChild([](int fd) {
        rlimit limit{8u << 20, 8u << 20};
        if (setrlimit(RLIMIT_MEMLOCK, &limit) != 0) return ChildWrite(fd, "setrlimit failed");
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            return ChildWrite(fd, "could not drop privileges");
        }
        struct App : ZoApp {
            std::string report;
            bool Init(int, char**) override {
                pthread_t thread;
                bool const threads =
                    pthread_create(
                        &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0 &&
                    pthread_join(thread, nullptr) == 0;
                void* block = std::malloc(32u << 20);
                if (block != nullptr) std::memset(block, 1, 32u << 20);
                report = std::string(threads ? "thread" : "no-thread") +
                         (block != nullptr ? " block" : " no-block") +
                         (LockedKb() == 0 ? " unlocked" : " locked");
                std::free(block);
                return false;
            }
            void Exit() override {}
            bool Process() override { return false; }
        } app;
        ExtMain(&app, 0, nullptr);
        ChildWrite(fd, app.report);
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "thread block unlocked");
}

// ExtMain(&app) on a class whose ZoApp base is not its first base reaches the right object.
TEST(ExtMain, ApplicationWhoseFrameworkBaseIsNotTheFirstBase) {
    ChildResult result = RunInChild([](int fd) {
        struct Other {
            virtual ~Other() = default;
            long words[4] = {1, 2, 3, 4};
        };
        struct App : Other, ZoApp {
            int processes = 0;
            bool Init(int, char**) override { return ZoApp::Uni() == this; }
            void Exit() override {}
            bool Process() override { return ++processes < 3; }
        } app;
        ExtMain(&app, 0, nullptr);
        ChildWrite(fd, "processes=" + std::to_string(app.processes));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "processes=3");
}

// A loader application hands the entry to the main application from its Process, with the
// program's arguments, and reports that it is done: the main application runs until it stops.
TEST(ExtMain, LoaderHandsOverToTheMainApplication) {
    ChildResult result = RunInChild([](int fd) {
        ScriptedApp mainApp(Script{true, {}, 0, {}, 3});
        struct Loader : ZoApp {
            ZoApp* next = nullptr;
            int exits = 0;
            bool Init(int, char**) override { return true; }
            void Exit() override { ++exits; }
            bool Process() override {
                GetEntry()->Init(next, GetEntry()->GetArgc(), GetEntry()->GetArgv(), 0, nullptr);
                return false;
            }
        } loader;
        loader.next = &mainApp;
        char arg0[] = "device";
        char* argv[] = {arg0, nullptr};
        int const ret = ExtMain(&loader, 1, argv);
        ChildWrite(fd, "loader exit=" + std::to_string(loader.exits) + " main " +
                           mainApp.Summary(ret) + (mainApp.sawSelf ? " registered" : ""));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "loader exit=1 main init=1 process=3 exit=1 ret=0 registered");
}

// Each application whose Init succeeded is exited once, and one that is never exited never
// starts: a loader that hands over from its Init and makes sure it is stopped (its Exit calls the
// entry's Exit) leaves the main application running; one whose Exit starts the main application
// when a stop signal ended the loop starts nothing.
TEST(ExtMain, LoaderExitEndsOnlyTheLoader) {
    struct Case {
        char const* name;
        bool fromInit;  // otherwise from Exit, after SIGTERM in the first step
        char const* expected;
    };
    for (Case const c :
         {Case{"from Init", true, "loader exit=1 main init=1 process=3 exit=1 ret=0"},
          Case{"from Exit under SIGTERM", false,
               "loader exit=1 main init=0 process=0 exit=0 ret=0"}}) {
        ChildResult result = RunInChild([&](int fd) {
            ScriptedApp mainApp(Script{true, {}, 0, {}, 3});
            struct Loader : ZoApp {
                ZoApp* next = nullptr;
                bool fromInit = true;
                int exits = 0;
                bool Init(int argc, char** argv) override {
                    if (fromInit) GetEntry()->Init(next, argc, argv, 0, nullptr);
                    return true;
                }
                void Exit() override {
                    ++exits;
                    if (fromInit) {
                        GetEntry()->Exit();
                    } else {
                        GetEntry()->Init(next, 0, nullptr, 0, nullptr);
                    }
                }
                bool Process() override {
                    raise(SIGTERM);
                    return true;
                }
            } loader;
            loader.next = &mainApp;
            loader.fromInit = c.fromInit;
            char arg0[] = "device";
            char* argv[] = {arg0, nullptr};
            int const ret = ExtMain(&loader, 1, argv);
            ChildWrite(fd, "loader exit=" + std::to_string(loader.exits) + " main " +
                               mainApp.Summary(ret));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << c.name << " status " << result.status;
        EXPECT_EQ(result.output, c.expected) << c.name;
    }
}

// A stop signal that arrives inside the loader's callback which hands the entry over drops the
// hand-over, wherever the callback is: the main application never starts, the loader is exited
// once.
TEST(ExtMain, StopSignalInsideAHandingOverCallbackStartsNothing) {
    enum class Where { Init, Process, Exit };
    struct Case {
        char const* name;
        Where where;
        int signal;
    };
    for (Case const c : {Case{"SIGTERM in Init", Where::Init, SIGTERM},
                         Case{"SIGINT in Process", Where::Process, SIGINT},
                         Case{"SIGTERM in Exit", Where::Exit, SIGTERM}}) {
        ChildResult result = RunInChild([&](int fd) {
            ScriptedApp mainApp(Script{true, {}, 0, {}, 3});
            struct Loader : ZoApp {
                ZoApp* next = nullptr;
                Case const* c = nullptr;
                int inits = 0, processes = 0, exits = 0;
                void HandOverIn(Where where) {
                    if (c->where != where) return;
                    raise(c->signal);
                    GetEntry()->Init(next, 0, nullptr, 0, nullptr);
                }
                bool Init(int, char**) override {
                    ++inits;
                    HandOverIn(Where::Init);
                    return true;
                }
                bool Process() override {
                    ++processes;
                    HandOverIn(Where::Process);
                    return c->where != Where::Exit;  // stops itself: Exit hands over
                }
                void Exit() override {
                    ++exits;
                    HandOverIn(Where::Exit);
                }
            } loader;
            loader.next = &mainApp;
            loader.c = &c;
            int const ret = ExtMain(&loader, 0, nullptr);
            ChildWrite(fd, "loader init=" + std::to_string(loader.inits) + " exit=" +
                               std::to_string(loader.exits) + " main " + mainApp.Summary(ret));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << c.name << " status " << result.status;
        EXPECT_EQ(result.output, "loader init=1 exit=1 main init=0 process=0 exit=0 ret=0")
            << c.name;
    }
}

// An application that hands the entry to itself from its Init is exited and initialised again
// once that Init returned, and is stepped only between its second Init and its Exit.
TEST(ExtMain, ApplicationHandingTheEntryToItselfFromInitStartsAgain) {
    ChildResult result = RunInChild([](int fd) {
        struct SelfLoader : ZoApp {
            std::string log;
            int inits = 0, processes = 0;
            void Log(char const* call) { log += (log.empty() ? "" : " ") + std::string(call); }
            bool Init(int argc, char** argv) override {
                Log("Init");
                if (++inits == 1) GetEntry()->Init(this, argc, argv, 0, nullptr);
                return true;
            }
            void Exit() override { Log("Exit"); }
            bool Process() override {
                Log("Process");
                return ++processes < 3;
            }
        } app;
        char arg0[] = "device";
        char* argv[] = {arg0, nullptr};
        ExtMain(&app, 1, argv);
        ChildWrite(fd, app.log);
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "Init Exit Init Process Process Process Exit");
}

// A loader run by ExtMain builds the main application's arguments from strings in its Process;
// the main application gets them after the loader's Process returned.
TEST(ExtMain, TheMainApplicationGetsTheArgumentsItsLoaderBuilt) {
    ChildResult result = RunInChild([](int fd) {
        NotingApp mainApp;
        ArgumentLoader loader(mainApp, ArgumentLoader::kStringsInProcess);
        char arg0[] = "loader";
        char* argv[] = {arg0, nullptr};
        ExtMain(&loader, 1, argv);
        ChildWrite(fd, mainApp.given);
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, kMainArguments);
}

}  // namespace

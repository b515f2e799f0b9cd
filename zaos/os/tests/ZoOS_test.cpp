#include "zaos/os/ZoOS.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "zaos/net/tests/TickSignal.h"
#include "zaos/tests/ReadFile.h"

namespace {

// A fresh temporary folder, removed with its files afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = ::testing::TempDir() + "zoos_XXXXXX";
        m_Path = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    ~TempDir() {
        std::string const command = "rm -rf '" + m_Path + "'";
        if (!m_Path.empty()) {
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    std::string const& Path() const { return m_Path; }

private:
    std::string m_Path;
};

TEST(ZoOS, AlignBufferNeedsOneSpareByte) {
    alignas(64) static uint8_t block[64];
    uint8_t* const p = block + 4;  // 4 past a 16-byte boundary, like 0x1004
    EXPECT_EQ(ZoOS::AlignBuffer(16, p, 8, 32), block + 16);
    EXPECT_EQ(ZoOS::AlignBuffer(16, p, 8, 20), nullptr);  // would end exactly at the end
    EXPECT_EQ(ZoOS::AlignBuffer(16, p, 8, 21), block + 16);
    EXPECT_EQ(ZoOS::AlignBuffer(4, p, 8, 9), p);  // already aligned
    EXPECT_EQ(ZoOS::AlignBuffer(16, p, 0xFFFFFFFFu, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(ZoOS::AlignBuffer(0, p, 1, 32), nullptr);
    EXPECT_EQ(ZoOS::AlignBuffer(12, p, 1, 32), nullptr);
}

TEST(ZoOS, TerminalSequencesPutTheRowFirst) {
    ::testing::internal::CaptureStdout();
    int const printed = ZoOS::SetTerminalCursorPos(5, 2);
    ZoOS::ClearTerminal();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\x1b[2;5H\x1b[2J\x1b[0;0H");
    EXPECT_EQ(printed, 6);
}

TEST(ZoOS, GetEnvReadsOrGivesEmptyText) {
    ASSERT_EQ(setenv("ZOOS_TEST_VARIABLE", "value 1", 1), 0);
    EXPECT_EQ(ZoOS::GetEnv("ZOOS_TEST_VARIABLE"), "value 1");
    unsetenv("ZOOS_TEST_VARIABLE");
    zaos::string const unset = ZoOS::GetEnv("ZOOS_TEST_VARIABLE");
    EXPECT_EQ(unset.length, 0);
    EXPECT_EQ(unset, "");
}

TEST(ZoOS, GetDateIsTheLocalTimeOfDay) {
    ZaosDate date{-1, -1, -1, -1, -1, -1};
    std::time_t const before = std::time(nullptr);
    ZoOS::GetDate(&date);
    std::tm local{};
    localtime_r(&before, &local);
    EXPECT_EQ(date.year, local.tm_year + 1900);
    EXPECT_GE(date.month, 1);
    EXPECT_LE(date.month, 12);
    EXPECT_EQ(date.month, local.tm_mon + 1);  // may fail only across a month's end
    EXPECT_GE(date.day, 1);
    EXPECT_LE(date.hour, 23);
    EXPECT_LE(date.minute, 59);
    EXPECT_LE(date.second, 60);
    ZoOS::GetDate(nullptr);
}

TEST(ZoOS, ExitEndsTheProcessWithItsStatus) {
    EXPECT_EXIT(ZoOS::Exit(3), ::testing::ExitedWithCode(3), "");
}

TEST(ZoOS, HostStubsDoNothing) {
    ZoOS::EnableInterrupts();
    ZoOS::DisableInterrupts();
    ZoOS::DataMemoryBarrier();
    ZoOS::Exit();
    ZoOS::CleanDataCache(nullptr, 0);
    EXPECT_EQ(ZoOS::GetFreeHeap(), 0u);
}

TEST(ZoOS, ExecuteWaitsForTheProgramWithItsWords) {
    TempDir dir;
    std::string const out = dir.Path() + "/out";
    // touch creates every file it is given: one per argument word after its name.
    std::string const args = "touch " + out + "1 " + out + "2";
    ZoOS::Execute(true, "touch", args.c_str());
    EXPECT_EQ(access((out + "1").c_str(), F_OK), 0);
    EXPECT_EQ(access((out + "2").c_str(), F_OK), 0);
}

TEST(ZoOS, ExecuteRunsNoShellAndPassesAnEmptyEnvironment) {
    TempDir dir;
    // Metacharacters reach the program as plain words: touch gets "<dir>/a;b" as one file name.
    std::string const plain = dir.Path() + "/a;b";
    ZoOS::Execute(true, "touch", ("touch " + plain).c_str());
    EXPECT_EQ(access(plain.c_str(), F_OK), 0);
    EXPECT_NE(access((dir.Path() + "/a").c_str(), F_OK), 0);

    // The started program sees none of our variables.
    std::string const out = dir.Path() + "/env";
    ASSERT_EQ(setenv("ZOOS_TEST_VARIABLE", "leak", 1), 0);
    ZoOS::Execute(true, "sh", ("sh -c env>" + out).c_str());
    unsetenv("ZOOS_TEST_VARIABLE");
    EXPECT_EQ(ReadFile(out).find("ZOOS_TEST_VARIABLE"), std::string::npos);
    EXPECT_EQ(access(out.c_str(), F_OK), 0);
}

TEST(ZoOS, ExecutePassesAtMost64Words) {
    TempDir dir;
    // sh -c 'echo $# > file' sh w1 ... : $# counts the words after "sh -c <script> <name>".
    std::string const out = dir.Path() + "/count";
    std::string args = "sh -c echo${IFS}$#>" + out + " name";
    int words = 4;
    while (words < 70) {
        args += " w" + std::to_string(words);
        ++words;
    }
    ZoOS::Execute(true, "sh", args.c_str());
    EXPECT_EQ(ReadFile(out), "60\n");  // 64 words: sh, -c, script, name and 60 more
}

TEST(ZoOS, ExecuteWithoutWaitReturnsAtOnce) {
    TempDir dir;
    std::string const go = dir.Path() + "/go";
    std::string const out = dir.Path() + "/late";
    // The program holds on until the test creates "go" (5 s at most), then creates "late": a
    // waiting Execute would return only after those 5 s, with "late" there. Execute splits its
    // words at spaces, so the script's words are apart by tabs.
    std::string script = "i=0; until [ -e " + go + " ] || [ $i -ge 500 ]; do sleep 0.01; " +
                         "i=$((i+1)); done; touch " + out;
    std::replace(script.begin(), script.end(), ' ', '\t');
    std::string const args = "sh -c " + script;
    ZoOS::Execute(false, "sh", args.c_str());
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    ZoOS::Execute(true, "no-such-program-zaos", "no-such-program-zaos");  // silently nothing
    // The program runs on by itself.
    std::ofstream(go).put('\n');
    for (int i = 0; i < 500 && access(out.c_str(), F_OK) != 0; ++i) usleep(20000);
    EXPECT_EQ(access(out.c_str(), F_OK), 0);
}

// Children of this process: those that have ended but were never waited for (zombies only),
// or all of them.
int Children(bool zombiesOnly) {
    int zombies = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* entry = readdir(proc)) {
        std::string const stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t const end = stat.rfind(')');
        if (end == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid() && (state == 'Z' || !zombiesOnly)) {
            ++zombies;
        }
    }
    closedir(proc);
    return zombies;
}

int ZombieChildren() {
    return Children(true);
}

// Zombie children (or children) once none is left, or after 5 s.
int ZombieChildrenAfterAWhile(bool zombiesOnly = true) {
    int zombies = -1;
    for (int i = 0; i < 250 && zombies != 0; ++i) {
        usleep(20000);
        zombies = Children(zombiesOnly);
    }
    return zombies;
}

TEST(ZoOS, ExecuteWithoutWaitLeavesNoZombies) {
    for (int i = 0; i < 20; ++i) ZoOS::Execute(false, "true", "true");
    EXPECT_EQ(ZombieChildrenAfterAWhile(), 0);
}

// The entries of a folder of /proc/self (its threads, its open descriptors); -1 when unreadable.
int EntriesOf(char const* folder) {
    int entries = 0;
    DIR* listing = opendir(folder);
    if (listing == nullptr) return -1;
    while (dirent* entry = readdir(listing)) entries += entry->d_name[0] != '.';
    closedir(listing);
    return entries;
}

int Threads() {
    return EntriesOf("/proc/self/task");
}

// Programs not waited for cost no thread each (a thread stack each stays resident under locked
// memory): one collector serves them all.
TEST(ZoOS, ProgramsNotWaitedForShareOneCollector) {
    int const before = Threads();
    for (int i = 0; i < 16; ++i) ZoOS::Execute(false, "sleep", "sleep 0.3");
    int const running = Threads();
    // The collector, and perhaps a sanitizer's own helper thread.
    EXPECT_LE(running - before, 2) << before << " threads before, " << running << " after";
    EXPECT_EQ(ZombieChildrenAfterAWhile(), 0);
}

int OpenDescriptors() {
    return EntriesOf("/proc/self/fd");
}

// Many programs that run for long cost the program few descriptors: its own sockets and files
// still open while they run (the descriptor table is as bounded as the thread stacks were).
TEST(ZoOS, ProgramsNotWaitedForLeaveTheDescriptorsToTheProgram) {
    ZoOS::Execute(false, "true", "true");  // the collector exists
    usleep(100000);
    int const before = OpenDescriptors();
    for (int i = 0; i < 200; ++i) ZoOS::Execute(false, "sleep", "sleep 1");
    int const running = OpenDescriptors();
    EXPECT_LE(running - before, 100) << before << " descriptors before, " << running << " after";
    EXPECT_EQ(ZombieChildrenAfterAWhile(false), 0);  // every one ended and was collected
}

// When a thread cannot be made at the default size (here no stack of the default size fits in
// the address space), a program not waited for is still either not started or collected, and
// Execute reports nothing (it used to throw once the program ran, leaving it a zombie).
TEST(ZoOS, ExecuteWithoutWaitThrowsNothingWhenThreadsCannotBeMade) {
    pthread_attr_t usual, huge;
    ASSERT_EQ(pthread_getattr_default_np(&usual), 0);
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t{1} << 47), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
    std::string text = "nothing thrown";
    try {
        ZoOS::Execute(false, "true", "true");
    } catch (std::exception const& e) {
        text = std::string("threw ") + e.what();
    }
    pthread_setattr_default_np(&usual);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&usual);
    EXPECT_EQ(text, "nothing thrown");
    EXPECT_EQ(ZombieChildrenAfterAWhile(), 0);
}

// A device program's 1 ms tick (a handler that does not restart system calls) runs while a
// waiting Execute waits: the wait goes on until the program ended, and nothing is left unreaped.
TEST(ZoOS, ExecuteWaitsThroughATick) {
    auto const start = std::chrono::steady_clock::now();
    {
        TickSignal tick(0);
        ASSERT_TRUE(tick.Armed());
        ZoOS::Execute(true, "sleep", "sleep 0.3");
        EXPECT_GT(TickSignal::Ticks(), 0);
    }
    auto const waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 290);
    usleep(400000);  // a program left running would have ended by now
    EXPECT_EQ(ZombieChildren(), 0);
}


// Every descriptor in use (a program with many sockets, or many programs still running): a
// waiting Execute gets no pidfd for its program and looks at it now and then instead. A signal
// handler running every millisecond meanwhile must not keep it from looking: Execute returns
// once the program ended, while the ticks go on.
std::atomic<bool> gWaitingStepDone{false};

void* WaitingStep(void*) {
    ZoOS::Execute(true, "sleep", "sleep 0.1");
    gWaitingStepDone.store(true);
    return nullptr;
}

TEST(ZoOS, ExecuteWithoutADescriptorLeftWaitsThroughATick) {
    ZoOS::Execute(false, "true", "true");  // the collector and its descriptors exist
    struct sigaction tick {}, previous {};
    tick.sa_handler = [](int) {};
    sigemptyset(&tick.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &tick, &previous), 0);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit const usual = limit;
    limit.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> filler;
    for (int round = 0; round < 2; ++round) {  // the collector closes the first program's pidfd
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
        usleep(100000);
    }

    // A plain thread: the sanitizers' checks of a std::thread's state need descriptors too.
    gWaitingStepDone.store(false);
    pthread_t step;
    bool const made = pthread_create(&step, nullptr, WaitingStep, nullptr) == 0;
    // Ticks for at most 3 s; the program ends within milliseconds.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (made && !gWaitingStepDone.load() && std::chrono::steady_clock::now() < end) {
        pthread_kill(step, SIGALRM);
        usleep(1000);
    }
    bool const returnedDuringTicks = gWaitingStepDone.load();
    if (made) pthread_join(step, nullptr);  // without the ticks a stuck wait looks again soon
    for (int fd : filler) close(fd);
    setrlimit(RLIMIT_NOFILE, &usual);
    sigaction(SIGALRM, &previous, nullptr);
    ASSERT_TRUE(made);
    EXPECT_TRUE(returnedDuringTicks);
    EXPECT_EQ(ZombieChildrenAfterAWhile(), 0);
}

// A thread cancelled while it waits for a program no longer waits for it: the program is
// collected when it ends, as one not waited for, and its pidfd is not left open.
[[maybe_unused]] void* WaitForAShortProgram(void*) {
    ZoOS::Execute(true, "sleep", "sleep 0.2");
    return nullptr;
}

TEST(ZoOS, AWaitEndedByCancellingItsThreadLeavesTheProgramToTheCollector) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // AddressSanitizer stops on unwinding a cancelled thread through frames with arrays;
    // ThreadSanitizer stops seeing the locks a cancelled thread takes while it unwinds.
    GTEST_SKIP() << "the sanitizers do not follow a thread cancelled in a blocking call";
#else
    ZoOS::Execute(false, "true", "true");  // the collector and its descriptors exist
    ASSERT_EQ(ZombieChildrenAfterAWhile(false), 0);
    int const before = OpenDescriptors();
    pthread_t waiter;
    ASSERT_EQ(pthread_create(&waiter, nullptr, WaitForAShortProgram, nullptr), 0);
    for (int i = 0; i < 250 && Children(false) == 0; ++i) usleep(20000);
    usleep(20000);  // the program started; its waiter waits
    pthread_cancel(waiter);
    pthread_join(waiter, nullptr);
    EXPECT_EQ(ZombieChildrenAfterAWhile(false), 0);  // ended and collected
    EXPECT_EQ(OpenDescriptors(), before);
#endif
}

// True when a child has ended and is still waiting to be collected; needs no descriptor.
bool AnEndedChildIsLeft() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// More programs than descriptors are left under the process's limit (each program gets a pidfd
// while there is one): every one is still collected. Before, the collector's poll took an entry
// for each program, past the limit, failed at once every time and spun on it, collecting none.
TEST(ZoOS, ProgramsBeyondTheDescriptorLimitAreCollected) {
    ZoOS::Execute(false, "true", "true");  // the collector runs before the limit falls
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlim_t const usual = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // They run at once, so most get no pidfd.
    for (int i = 0; i < 64; ++i) ZoOS::Execute(false, "sleep", "sleep 0.5");
    usleep(700000);  // every program has ended by now
    bool left = true;
    for (int i = 0; i < 250 && left; ++i) {
        usleep(20000);
        left = AnEndedChildIsLeft();
    }
    limit.rlim_cur = usual;
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_FALSE(left) << "programs left uncollected";
}

}  // namespace

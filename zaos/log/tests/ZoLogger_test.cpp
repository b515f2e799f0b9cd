#include "zaos/log/ZoLogger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "zaos/log/tests/SlowConsole.h"
#include "zaos/net/tests/TickSignal.h"
#include "zaos/node/tests/NodeConfigHelper.h"
#include "zaos/serial/ZoUART.h"
#include "zaos/tests/ChildProcess.h"
#include "zaos/tests/ReadFile.h"

// Holds a step of the logger's queue half-way through, as a thread preempted there would: a
// claimed slot not yet published, or a taken entry whose slot is not yet handed on.
class ZoLoggerPeer {
public:
    explicit ZoLoggerPeer(ZoLogger& logger) : m_Logger(logger) {}

    bool HoldClaim(char const* text) {
        m_Claim = m_Logger.Claim(m_StackEntry);
        if (m_Claim.entry == nullptr) return false;
        *m_Claim.entry = {};
        m_Claim.entry->format = text;
        return m_bClaimHeld = true;
    }
    void PublishClaim() {
        if (m_bClaimHeld) m_Logger.Publish(m_Claim);
        m_bClaimHeld = false;
    }

    bool HoldTake() { return m_bTakeHeld = m_Logger.ClaimOldest(m_TakePos); }
    void HandOnTake() {
        if (m_bTakeHeld) m_Logger.HandOn(m_TakePos);
        m_bTakeHeld = false;
    }

private:
    ZoLogger& m_Logger;
    ZoLogger::tRingBufferEntry m_StackEntry{};
    ZoLogger::tSlot m_Claim{};
    bool m_bClaimHeld = false;
    uint64_t m_TakePos = 0;
    bool m_bTakeHeld = false;
};

namespace {

using Entry = ZoLogger::tRingBufferEntry;
constexpr auto kCh1 = ZoLogger::kChannelGeneral;
constexpr uint32_t kDebug = ZoLogger::kSeverityDebug;
constexpr uint32_t kEnd = ZoLogger::kEndMarker;
constexpr uint32_t kEnd2 = ZoLogger::kEndMarker2;

// Cleanup of a thread that is cancelled: the cancellation unwinds the thread and ends with
// glibc's own jump back to the thread's start, which AddressSanitizer does not see, so the
// redzones of the frames it unwound stay poisoned. GCC's runtime then checks its own sigaltstack
// call at the thread's end against them and reports a stack-buffer-underflow in no code of ours.
// Those frames are gone: their shadow is cleared here, as the runtime does after a longjmp it sees.
void ForgetUnwoundFrames(void*) {
#if defined(__SANITIZE_ADDRESS__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) ASAN_UNPOISON_MEMORY_REGION(low, size);
    pthread_attr_destroy(&attr);
#endif
}

std::string TempPath(std::string const& name) {
    return std::string(::testing::TempDir()) + "zologger_" + name;
}

ZoLogger::tConfiguration Config(uint32_t type, uint32_t logCount = 32, bool drop = true,
                                char const* file = nullptr) {
    ZoLogger::tConfiguration c{};
    c.id = 0x1234;
    c.outputType = type;
    c.logCount = logCount;
    c.dropWhenFull = drop;
    c.fileName = file;
    c.serialConfig = nullptr;
    return c;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { ZoLogger::InitAllLogger(); }
    void TearDown() override {
        for (ZoLogger* l : {&logger, &other}) {
            if (ZoLogger::GetLinkedLogger() == l) l->Exit();
        }
        ZoLogger::InitAllLogger();
    }

    // Initialises `logger` with every log passing.
    void Open(ZoLogger::tConfiguration const& c) {
        ASSERT_TRUE(logger.Init(c));
        logger.SetSeverityLevel(31);
        logger.EnableChannels(0xFFFFFFFFu);
    }

    // Everything queued, as Process writes it to the console.
    std::string Drain() {
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(ZoLogger::Process());
        return ::testing::internal::GetCapturedStdout();
    }

    // What a call prints to the console.
    template <class F>
    static std::string Printed(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    ZoLogger logger;
    ZoLogger other;
};

// ---- Set-up -----------------------------------------------------------------------------------

TEST_F(LoggerTest, InitFailuresPrintTheirReasonAndLeaveTheTableFree) {
    struct Case {
        ZoLogger::tConfiguration config;
        char const* printed;
    };
    auto withId = [](ZoLogger::tConfiguration c, uint32_t id) {
        c.id = id;
        return c;
    };
    Case const cases[] = {
        {withId(Config(1), 0), "ERROR: Request identifier is already used by another ZoLogger\n\r"},
        {Config(1, 24),
         "ERROR: Failed to allocate or hook memory for 24 logs, require a buffer of 5376 "
         "bytes\n\r"},
        {Config(1, 0),
         "ERROR: Failed to allocate or hook memory for 0 logs, require a buffer of 0 bytes\n\r"},
        {Config(2), "ERROR: Request log to file but no file name provided\n\r"},
        {Config(6), "ERROR: Request log to file but no file name provided\n\r"},
        {Config(0), "ERROR: Request log to serial port but no serial configuration provided\n\r"},
        {Config(3), ""},
        {Config(7), ""},
        {Config(9), ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.printed);
        bool ok = true;
        EXPECT_EQ(Printed([&] { ok = logger.Init(c.config); }), c.printed);
        EXPECT_FALSE(ok);
        EXPECT_EQ(ZoLogger::GetLinkedLogger(), nullptr);
        EXPECT_EQ(ZoLogger::GetLogger(c.config.id), nullptr);
    }
    // Nothing of the failures stays in the way of a good set-up.
    EXPECT_TRUE(logger.Init(Config(1)));
    EXPECT_EQ(ZoLogger::GetLogger(0x1234), &logger);
    EXPECT_EQ(logger.GetLoggerId(), 0x1234u);
}

TEST_F(LoggerTest, OneLoggerAtATime) {
    EXPECT_EQ(ZoLogger::GetLogger(0), nullptr);
    ASSERT_TRUE(logger.Init(Config(1)));

    auto second = Config(1);
    second.id = 77;
    bool ok = true;
    EXPECT_EQ(Printed([&] { ok = other.Init(second); }),
              "ERROR: No more logger available, increase ZQLogger_MaxObject\n\r");
    EXPECT_FALSE(ok);
    EXPECT_EQ(Printed([&] { ok = other.Init(Config(1)); }),
              "ERROR: Request identifier is already used by another ZoLogger\n\r");
    EXPECT_FALSE(ok);
    EXPECT_EQ(ZoLogger::GetLogger(0x1234), &logger);

    EXPECT_EQ(ZoLogger::LinkLogger(&other, 0x1234), 1u);
    EXPECT_EQ(ZoLogger::LinkLogger(&other, 5), 2u);
    EXPECT_FALSE(ZoLogger::UnlinkLogger(5));

    EXPECT_TRUE(logger.Exit());
    EXPECT_EQ(ZoLogger::GetLogger(0x1234), nullptr);
    EXPECT_TRUE(other.Init(second));
    EXPECT_EQ(ZoLogger::GetLogger(77), &other);
}

TEST_F(LoggerTest, UnopenableLogFileIsReportedButTolerated) {
    std::string const path = TempPath("missing_dir/x.log");
    bool ok = false;
    EXPECT_EQ(Printed([&] { ok = logger.Init(Config(2, 32, true, path.c_str())); }),
              "ERROR: Cannot open log file " + path + "\n\r");
    EXPECT_TRUE(ok);
    logger.SetSeverityLevel(31);
    logger.EnableChannels(1);
    logger.LogArgs(kCh1, kDebug, "lost\n");
    EXPECT_EQ(Drain(), "");
    EXPECT_TRUE(logger.Exit());
}

TEST_F(LoggerTest, ExitResultsByOutputType) {
    ZoLogger fresh;  // never initialised: type 0 without a serial node
    EXPECT_FALSE(fresh.Exit());
    for (uint32_t type : {1u, 5u, 8u}) {
        ASSERT_TRUE(logger.Init(Config(type)));
        EXPECT_TRUE(logger.Exit()) << type;
        EXPECT_EQ(ZoLogger::GetLogger(0x1234), nullptr);
    }
}

TEST_F(LoggerTest, DestroyingAnInitialisedLoggerFreesTheTable) {
    {
        ZoLogger scoped;
        ASSERT_TRUE(scoped.Init(Config(1)));
        scoped.SetSeverityLevel(31);
        scoped.EnableChannels(1);
        scoped.LogStringArgs(kCh1, kDebug, "%d %s\n", 1, "copied");  // LeakSanitizer watches it
    }
    EXPECT_EQ(ZoLogger::GetLinkedLogger(), nullptr);
    EXPECT_EQ(Drain(), "");  // Process finds no logger
}

// ---- Filtering and refusals -------------------------------------------------------------------

TEST_F(LoggerTest, SeverityAndChannelMasks) {
    ASSERT_TRUE(logger.Init(Config(1)));
    logger.LogArgs(kCh1, kDebug, "masks start closed\n");
    EXPECT_EQ(logger.GetQueuedCount(), 0u);

    EXPECT_TRUE(logger.SetSeverityLevel(16));
    EXPECT_FALSE(logger.SetSeverityLevel(32));
    EXPECT_EQ(logger.GetSeverityMask(), 16u);
    logger.EnableChannels(ZoLogger::kChannelGeneral | ZoLogger::kChannelComm);

    logger.LogArgs(kCh1, kDebug, "a\n");
    logger.LogArgs(kCh1, ZoLogger::kSeverityInfo, "wrong severity\n");
    logger.LogArgs(ZoLogger::kChannelComm, kDebug, "b\n");
    logger.LogArgs(ZoLogger::kChannelApp, kDebug, "closed channel\n");
    logger.DisableChannels(ZoLogger::kChannelGeneral);
    logger.LogArgs(kCh1, kDebug, "channel 1 disabled\n");
    logger.LogArgs(ZoLogger::kChannelComm, kDebug, "c\n");

    // Channel bits above 31 never take part.
    logger.DisableChannels(~0ull);
    logger.EnableChannels(0xFFFFFFFF00000000ull);
    logger.LogArgs(ZoLogger::kChannelAll, kDebug, "high bits only\n");
    logger.EnableChannels(kCh1);
    EXPECT_TRUE(logger.SetSeverityLevel(0));
    logger.LogArgs(kCh1, kDebug, "severity 0\n");
    logger.LogFloatArgs(kCh1, kDebug, "severity 0 %f\n", 1.0);

    EXPECT_EQ(Drain(), "a\nb\nc\n");
    EXPECT_EQ(logger.GetDroppedCount(), 0u);  // filtered logs are not counted
}

TEST_F(LoggerTest, MalformedCallsAreRefusedOrReported) {
    Open(Config(1));
    logger.Log(kCh1, 14, kDebug, "fourteen\n");
    logger.LogString(kCh1, 3, kDebug, "three %d %s\n", 4u, 1u, "x");
    EXPECT_EQ(logger.GetDroppedCount(), 2u);
    EXPECT_EQ(logger.GetQueuedCount(), 0u);

    EXPECT_EQ(Printed([&] { logger.Log(kCh1, 1, kDebug, "size three %d\n", 3u, 7u, kEnd, kEnd2); }),
              "Malformed log, potential error is that a string pointer parameter is not cast to "
              "&string[0]: size 0x3 Use ZQLog_<severity>String to log string\n\r\tsize three %d\n");
    EXPECT_EQ(logger.GetQueuedCount(), 0u);

    EXPECT_EQ(Printed([&] { logger.Log(kCh1, 1, kDebug, "stored %d\n", 4u, 9u, kEnd, 0u); }),
              "Malformed log, potential error is that at least one float is not cast to "
              "double:\n\r\tstored %d\n");
    EXPECT_EQ(Printed([&] { logger.LogFloat(kCh1, 1, kDebug, "float %.1f\n", 2.5, kEnd, 1u); }),
              "Malformed log, potential error is that at least one parameter is not a float or a "
              "double:\n\r\tfloat %.1f\n");
    EXPECT_EQ(logger.GetQueuedCount(), 2u);
    EXPECT_EQ(Drain(), "stored 9\nfloat 2.5\nZoLogger has dropped 2 logs\n\r");
}

TEST_F(LoggerTest, PairsBeyondThirteenAreReadAndIgnored) {
    Open(Config(1));
    logger.Log(kCh1, 13, kDebug, "%u %u %u %u %u %u %u %u %u %u %u %u %u\n", 4u, 1u, 4u, 2u, 4u, 3u,
               4u, 4u, 4u, 5u, 4u, 6u, 4u, 7u, 4u, 8u, 4u, 9u, 4u, 10u, 4u, 11u, 4u, 12u, 4u, 13u,
               4u, 14u, 8u, uint64_t{15}, kEnd, kEnd2);
    EXPECT_EQ(Drain(), "1 2 3 4 5 6 7 8 9 10 11 12 13\n");
}

TEST_F(LoggerTest, LoggingAfterExitIsRefused) {
    Open(Config(1));
    EXPECT_TRUE(logger.Exit());
    logger.SetSeverityLevel(31);
    logger.EnableChannels(1);
    logger.LogArgs(kCh1, kDebug, "after exit %d\n", 1);
    logger.LogFloatArgs(kCh1, kDebug, "after exit %f\n", 1.0);
    logger.LogStringArgs(kCh1, kDebug, "after exit %d %s\n", 1, "text");
    EXPECT_EQ(logger.GetQueuedCount(), 0u);
    EXPECT_TRUE(logger.Clear());
    unsigned long size = 10;
    uint32_t count = 9;
    char buffer[10];
    EXPECT_TRUE(logger.GetLog(0, buffer, &size, &count));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0u);
}

// ---- Ring ---------------------------------------------------------------------------------------

TEST_F(LoggerTest, FullRingRefusesInDropMode) {
    Open(Config(1, 32, true));
    for (int i = 0; i < 34; ++i) logger.LogArgs(kCh1, kDebug, "%d\n", i);
    EXPECT_EQ(logger.GetQueuedCount(), 31u);
    EXPECT_EQ(logger.GetDroppedCount(), 3u);
    EXPECT_EQ(logger.GetOverrunCount(), 0u);
    std::string expected;
    for (int i = 0; i < 31; ++i) expected += std::to_string(i) + "\n";
    // Refused logs came after the queued ones: their report follows them.
    EXPECT_EQ(Drain(), expected + "ZoLogger has dropped 3 logs\n\r");
    EXPECT_EQ(logger.GetDroppedCount(), 0u);
    EXPECT_EQ(Drain(), "");
}

// A String-form log refused by a full ring prints nothing, from the call or from the drain: the
// report counts it, as it counts every refused log, whether written or taken as text.
TEST_F(LoggerTest, RefusedStringLogsAreCountedInTheReport) {
    Open(Config(1, 4, true));
    for (int i = 0; i < 3; ++i) logger.LogArgs(kCh1, kDebug, "%d\n", i);
    EXPECT_EQ(Printed([&] {
                  logger.LogStringArgs(kCh1, kDebug, "%d %s\n", 3, "three");
                  logger.LogStringArgs(kCh1, kDebug, "%d %s\n", 4, "four");
              }),
              "");
    EXPECT_EQ(Drain(), "0\n1\n2\nZoLogger has dropped 2 logs\n\r");

    for (int i = 0; i < 3; ++i) logger.LogArgs(kCh1, kDebug, "%d\n", i);
    logger.LogStringArgs(kCh1, kDebug, "%d %s\n", 3, "three");
    char buffer[200] = {};
    unsigned long size = sizeof buffer;
    uint32_t count = 0;
    EXPECT_TRUE(logger.GetLog(0, buffer, &size, &count));
    EXPECT_EQ(std::string(buffer, size), "0\n1\n2\nZoLogger has dropped 1 logs\n\r");
    EXPECT_EQ(Drain(), "");
}

TEST_F(LoggerTest, FullRingOverwritesTheOldestInOverwriteMode) {
    Open(Config(1, 32, false));
    for (int i = 0; i < 32; ++i) logger.LogArgs(kCh1, kDebug, "%d\n", i);
    EXPECT_EQ(logger.GetQueuedCount(), 31u);
    EXPECT_EQ(logger.GetOverrunCount(), 1u);
    for (int i = 32; i < 36; ++i) logger.LogArgs(kCh1, kDebug, "%d\n", i);
    EXPECT_EQ(logger.GetOverrunCount(), 5u);
    std::string expected = "ZoLogger has dropped 5 logs\n\r";
    for (int i = 5; i < 36; ++i) expected += std::to_string(i) + "\n";
    // Overwritten logs were the oldest: their report comes first.
    EXPECT_EQ(Drain(), expected);
    EXPECT_EQ(logger.GetOverrunCount(), 0u);
}

// Runs `call` on a thread of its own and tells whether it returned within 10 s. A call still
// running then is let go by `release` (which ends what it waits for) before the thread is joined.
template <class Call, class Release>
bool ReturnsWithoutWaiting(Call call, Release release) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        call();
        done = true;
    });
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool const returned = done;
    if (!returned) release();
    thread.join();
    return returned;
}

// A logging call that finds its slot held by a thread which does not run (a lower-priority one
// it preempted) refuses the log and counts it, in both full-ring modes; it used to wait for that
// thread. Held: the oldest entry, claimed but not yet published; or the slot the call needs,
// whose entry is being taken.
TEST_F(LoggerTest, LoggingNeverWaitsForAHeldSlot) {
    for (bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "drop mode" : "overwrite mode");
        {
            Open(Config(1, 4, drop));  // three entries
            ZoLoggerPeer peer(logger);
            ASSERT_TRUE(peer.HoldClaim("held\n"));
            logger.LogArgs(kCh1, kDebug, "a\n");
            logger.LogArgs(kCh1, kDebug, "b\n");
            EXPECT_TRUE(ReturnsWithoutWaiting([&] { logger.LogArgs(kCh1, kDebug, "c\n"); },
                                              [&] { peer.PublishClaim(); }));
            EXPECT_EQ(logger.GetDroppedCount() + logger.GetOverrunCount(), 1u);
            peer.PublishClaim();
            std::string const report = "ZoLogger has dropped 1 logs\n\r";
            std::string const queued = "held\na\nb\n";
            EXPECT_EQ(Drain(), drop ? queued + report : report + queued);
            EXPECT_TRUE(logger.Exit());
        }
        {
            Open(Config(1, 4, drop));
            ZoLoggerPeer peer(logger);
            for (char const* text : {"a\n", "b\n", "c\n"}) logger.LogArgs(kCh1, kDebug, text);
            ASSERT_TRUE(peer.HoldTake());  // "a"
            EXPECT_EQ(Drain(), "b\nc\n");
            logger.LogArgs(kCh1, kDebug, "d\n");  // the slot after "c"
            EXPECT_TRUE(ReturnsWithoutWaiting([&] { logger.LogArgs(kCh1, kDebug, "e\n"); },
                                              [&] { peer.HandOnTake(); }));
            EXPECT_EQ(logger.GetDroppedCount() + logger.GetOverrunCount(), 1u);
            peer.HandOnTake();
            logger.LogArgs(kCh1, kDebug, "f\n");  // the slot is free again
            std::string const report = "ZoLogger has dropped 1 logs\n\r";
            EXPECT_EQ(Drain(), drop ? "d\nf\n" + report : report + "d\nf\n");
            EXPECT_TRUE(logger.Exit());
        }
    }
}

// Puts the calling thread on `cpu` alone under SCHED_FIFO at `priority`; false when refused.
bool RunAsFifo(int cpu, int priority) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
           pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// The scene the held slots above stand for, with real threads: two loggers under SCHED_FIFO on
// one CPU, the higher one waking every millisecond for a burst that goes round the ring, which
// nobody drains (overwrite mode). Wherever it preempted the lower one, it finishes its bursts, and
// the lower one logs in between; the calls equal the entries queued plus the logs lost. The
// test's own thread watches from another CPU. Skipped where SCHED_FIFO is refused or one CPU is
// all there is.
TEST_F(LoggerTest, PreemptingLoggerNeverWaitsForThePreemptedOne) {
    cpu_set_t allowed;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed), 0);
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &allowed)) cpu = i;
    }
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one CPU";
    bool fifo = false;
    std::thread([&] { fifo = RunAsFifo(cpu, 1); }).join();
    if (!fifo) GTEST_SKIP() << "SCHED_FIFO refused";
    cpu_set_t others = allowed;
    CPU_CLR(cpu, &others);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof others, &others), 0);

    constexpr int kBursts = 200;
    constexpr int kBurst = 64;  // four times round the ring
    Open(Config(8, 16, false));
    std::atomic<bool> stop{false};
    std::atomic<long> lowCalls{0};
    std::atomic<long> highCalls{0};
    std::atomic<int> bursts{0};
    std::thread low([&] {
        if (!RunAsFifo(cpu, 10)) return;
        while (!stop) {
            logger.LogArgs(kCh1, kDebug, "low %ld\n", lowCalls.load());
            ++lowCalls;
        }
    });
    std::thread high([&] {
        if (!RunAsFifo(cpu, 20)) return;
        for (int b = 0; b < kBursts; ++b) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (int i = 0; i < kBurst; ++i) {
                logger.LogArgs(kCh1, kDebug, "high %d %d\n", b, i);
                ++highCalls;
            }
            ++bursts;
        }
    });
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (bursts < kBursts && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int const finished = bursts;
    stop = true;
    if (finished < kBursts) {
        // Stuck: below the lower one, the higher one lets it finish its log and stop.
        sched_param below{};
        below.sched_priority = 5;
        pthread_setschedparam(high.native_handle(), SCHED_FIFO, &below);
    }
    high.join();
    low.join();
    pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);

    EXPECT_EQ(finished, kBursts) << "the higher-priority logger waited for the lower one";
    EXPECT_GT(lowCalls.load(), 0);
    EXPECT_EQ(logger.GetQueuedCount() + logger.GetOverrunCount() + logger.GetDroppedCount(),
              static_cast<unsigned long>(lowCalls + highCalls));
}

TEST_F(LoggerTest, TextCopiesLiveUntilWrittenOverwrittenClearedOrExited) {
    // A one-slot ring in overwrite mode keeps nothing: every copy is released at once.
    Open(Config(1, 1, false));
    logger.LogStringArgs(kCh1, kDebug, "%d %s\n", 1, "gone");
    EXPECT_EQ(logger.GetQueuedCount(), 0u);
    EXPECT_TRUE(logger.Exit());

    Open(Config(1, 4, false));
    char text[16];
    for (int i = 0; i < 6; ++i) {  // three queued, three overwritten (and their copies freed)
        snprintf(text, sizeof text, "text%d", i);
        logger.LogStringArgs(kCh1, kDebug, "%d %s\n", i, &text[0]);
    }
    strcpy(text, "changed");
    EXPECT_EQ(Drain(), "ZoLogger has dropped 3 logs\n\r3 text3\n4 text4\n5 text5\n");

    logger.LogStringArgs(kCh1, kDebug, "%d %s\n", 7, "cleared");
    EXPECT_TRUE(logger.Clear());
    EXPECT_EQ(Drain(), "");
    logger.LogStringArgs(kCh1, kDebug, "%d %s\n", 8, "left at exit");
    // LeakSanitizer checks that Exit released the copy.
}

TEST_F(LoggerTest, ClearDiscardsEntriesAndCounts) {
    Open(Config(1, 4, false));
    for (int i = 0; i < 6; ++i) logger.LogArgs(kCh1, kDebug, "%d\n", i);
    logger.Log(kCh1, 20, kDebug, "refused\n");
    EXPECT_EQ(logger.GetDroppedCount(), 1u);
    EXPECT_EQ(logger.GetOverrunCount(), 3u);
    EXPECT_TRUE(logger.Clear());
    EXPECT_EQ(logger.GetQueuedCount(), 0u);
    EXPECT_EQ(logger.GetDroppedCount(), 0u);
    EXPECT_EQ(logger.GetOverrunCount(), 0u);
    EXPECT_EQ(Drain(), "");
}

// ---- Formatting -------------------------------------------------------------------------------

TEST_F(LoggerTest, EachValueIsRenderedWithItsConversion) {
    Open(Config(1, 64));
    char const* text = "abc";
    int8_t const i8 = -128;
    uint8_t const u8 = 255;
    int16_t const i16 = -32768;
    int64_t const i64 = INT64_MIN;
    uint64_t const u64 = UINT64_MAX;
    std::vector<std::string> expected;
    auto log = [&](std::string const& want, auto&&... args) {
        logger.LogArgs(kCh1, kDebug, args...);
        expected.push_back(want);
    };
    log("-128", "%d", i8);
    log("255 -1", "%u %hhd", u8, u8);
    log("-32768 32768", "%d %hu", i16, i16);
    log("4294967295 -1", "%u %d", 0xFFFFFFFFu, 0xFFFFFFFFu);
    log("18446744073709551615", "%lu", u64);
    log("-9223372036854775808", "%lld", i64);
    log("ff|  0x1f|00042", "%x|%#6x|%05d", 255, 31, 42);
    log("[  abc|abc  |ab]", "[%5s|%-5s|%.2s]", &text[0], &text[0], &text[0]);
    log("state idle", "state %s", "idle");  // a literal is stored as its address
    log("0x12345678", "%p", reinterpret_cast<void*>(0x12345678));
    log("A%", "%c%%", 'A');
    log("|   42|42   |", "|%*d|%-*d|", 5, 42, -5, 42);
    log("7 0 0", "%d %d %d", 7);  // missing values read as 0
    log("(null) (null)", "%s %s", static_cast<char const*>(nullptr));
    log("n%n kept", "n%n kept", 5);  // never written through
    log("bad %y and %", "bad %y and %");
    log("", nullptr);
    std::string all;
    for (auto const& want : expected) all += want;
    EXPECT_EQ(Drain(), all);
}

TEST_F(LoggerTest, FloatLogsRenderDoubles) {
    Open(Config(1));
    logger.LogFloatArgs(kCh1, kDebug, "%f %e %E|", 1234.5678, 0.000123, 98765.4321);
    logger.LogFloatArgs(kCh1, kDebug, "%g %G %8.3f|", 0.0001, 1e20, 3.14159);
    logger.LogFloatArgs(kCh1, kDebug, "%.0f %d|", 2.5f, 1.0);  // %d sees the double's bits
    logger.LogFloatArgs(kCh1, kDebug, "%f|");
    EXPECT_EQ(Drain(), "1234.567800 1.230000e-04 9.876543E+04|0.0001 1E+20    3.142|2 0|0.000000|");
}

// What the macros' format check takes builds without a warning (this file builds with the
// project's warnings as errors) and logs what it was given: a scoped enum as its integer, any
// number of the Float form as a double, a literal as the String form's value.
TEST_F(LoggerTest, MacrosLogWhatTheirCheckTakes) {
    Open(Config(1));
    enum class Torque : uint16_t { kHigh = 200 };
    char const* name = "x";
    ZQLog_Debug(kCh1, "torque %d %u|", Torque::kHigh, Torque::kHigh);
    ZQLog_DebugFloat(kCh1, "%.1f %.2f %.0f|", 3, 2.5L, 7u);
    ZQLog_DebugString(kCh1, "%s is %s|", "axis", name);
    EXPECT_EQ(Drain(), "torque 200 200|3.0 2.50 7|axis is x|");
}

TEST_F(LoggerTest, CopyParamToBufPacksWords) {
    Entry e{};
    e.count = 3;
    e.params[0] = {0xFFFFFFFF00000005ull, ZoLogger::kParamInt32};
    e.params[1] = {0x1122334455667788ull, ZoLogger::kParamInt64};
    e.params[2] = {9, ZoLogger::kParamInt64};
    uint32_t words[8];
    memset(words, 0xAB, sizeof words);
    ZoLogger::CopyParamToBuf(words, 16, &e);  // room for two values only
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0x55667788u);
    EXPECT_EQ(words[3], 0x11223344u);
    EXPECT_EQ(words[4], 0xABABABABu);
}

// ---- Outputs ----------------------------------------------------------------------------------

TEST_F(LoggerTest, ProcessWithoutLoggerOrOutputDoesNothing) {
    EXPECT_EQ(Drain(), "");
    Open(Config(8));
    logger.LogArgs(kCh1, kDebug, "never written\n");
    logger.Log(kCh1, 14, kDebug, "refused\n");
    EXPECT_EQ(Drain(), "");
    EXPECT_EQ(logger.GetQueuedCount(), 1u);
}

TEST_F(LoggerTest, ImmediateConsoleWritesInsideTheCall) {
    Open(Config(5));
    EXPECT_EQ(Printed([&] { logger.LogArgs(kCh1, kDebug, "now %d\n", 3); }), "now 3\n");
    EXPECT_EQ(Printed([&] { logger.LogStringArgs(kCh1, kDebug, "%u:%s\n", 4u, "txt"); }),
              "4:txt\n");
    logger.Log(kCh1, 14, kDebug, "refused\n");
    EXPECT_EQ(Drain(), "ZoLogger has dropped 1 logs\n\r");
}

// A console nobody reads: the thread writing an immediate log blocks in the write, but holds no
// lock of the logger, so other threads go on and cancelling the writer leaves the logger usable.
TEST_F(LoggerTest, StalledImmediateOutputHoldsNoLockAndSurvivesCancellation) {
    ChildResult result = RunInChild([](int fd) {
        alarm(20);  // a hang ends the child, and the test fails
        int stalled[2];
        if (pipe(stalled) != 0) return;
        fcntl(stalled[1], F_SETPIPE_SZ, 4096);
        dup2(stalled[1], STDOUT_FILENO);
        ZoLogger::InitAllLogger();
        ZoLogger immediate;
        if (!immediate.Init(Config(5))) return ChildWrite(fd, "init failed");
        immediate.SetSeverityLevel(31);
        immediate.EnableChannels(0xFFFFFFFFu);
        static ZoLogger* shared = &immediate;
        pthread_t writer;
        pthread_create(
            &writer, nullptr,
            [](void*) -> void* {
                static char line[1001];
                std::memset(line, 'x', 1000);
                pthread_cleanup_push(ForgetUnwoundFrames, nullptr);
                for (;;) shared->LogArgs(kCh1, kDebug, "%s\n", &line[0]);
                pthread_cleanup_pop(0);
            },
            nullptr);
        pollfd full{stalled[1], POLLOUT, 0};
        while (poll(&full, 1, 0) == 1) usleep(1000);  // until the pipe is full
        usleep(50000);                                 // the writer sits in its write
        immediate.GetQueuedCount();                    // takes the logger's mutex
        immediate.Clear();
        pthread_cancel(writer);
        pthread_join(writer, nullptr);
        int const devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        immediate.LogArgs(kCh1, kDebug, "after %d\n", 1);
        immediate.Exit();
        ChildWrite(fd, "done");
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "done");
}

// Occurrences of `word` in `text`.
size_t Occurrences(std::string const& text, std::string const& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// The sum of the counts of every dropped-log report in `text`.
unsigned long ReportedDrops(std::string const& text) {
    std::string const report = "ZoLogger has dropped ";
    unsigned long sum = 0;
    for (size_t at = text.find(report); at != std::string::npos; at = text.find(report, at + 1)) {
        sum += std::strtoul(text.c_str() + at + report.size(), nullptr, 10);
    }
    return sum;
}

// A queued console whose reader stopped: the draining thread sits in its write. Every logging
// call, of every form, returns all the same and is counted; once the console moves, the drain
// writes the queued entries and the report, no line for each refused log. Entries written plus
// logs reported equal the logs made.
TEST_F(LoggerTest, StalledConsoleHoldsUpNoLoggingCall) {
    constexpr int kEach = 2000;  // logs of each form
    for (bool const drop : {true, false}) {
        ChildResult const result = RunInChild([drop](int fd) {
            alarm(60);  // a hang ends the child, and the test fails
            int stalled[2];
            if (pipe(stalled) != 0) return;
            fcntl(stalled[1], F_SETPIPE_SZ, 4096);
            setvbuf(stdout, nullptr, _IONBF, 0);  // each entry is one write
            int const console = dup(STDOUT_FILENO);
            dup2(stalled[1], STDOUT_FILENO);
            fcntl(stalled[1], F_SETFL, O_NONBLOCK);
            char const fill[256] = {};
            while (write(stalled[1], fill, sizeof fill) > 0) {
            }
            fcntl(stalled[1], F_SETFL, 0);

            ZoLogger::InitAllLogger();
            ZoLogger queued;
            if (!queued.Init(Config(1, 8, drop))) return ChildWrite(fd, "init failed");
            queued.SetSeverityLevel(31);
            queued.EnableChannels(0xFFFFFFFFu);
            queued.LogArgs(kCh1, kDebug, "first\n");
            std::thread drain([] { ZoLogger::Process(); });
            while (queued.GetQueuedCount() != 0) usleep(1000);
            usleep(50000);  // the drain sits in its write

            std::atomic<int> made{1};
            std::thread logging([&] {
                for (int i = 0; i < kEach; ++i, ++made)
                    queued.LogArgs(kCh1, kDebug, "plain %d\n", i);
                for (int i = 0; i < kEach; ++i, ++made) {
                    queued.LogFloatArgs(kCh1, kDebug, "float %f\n", i * 0.5);
                }
                for (int i = 0; i < kEach; ++i, ++made) {
                    queued.LogStringArgs(kCh1, kDebug, "string %d %s\n", i, "text");
                }
            });
            for (int ms = 0; ms < 10000 && made.load() < 3 * kEach + 1; ++ms) usleep(1000);
            if (made.load() < 3 * kEach + 1) {
                ChildWrite(fd, "stuck after " + std::to_string(made.load()) + " logs");
                _exit(0);
            }
            logging.join();
            unsigned long const counted =
                queued.GetQueuedCount() + queued.GetDroppedCount() + queued.GetOverrunCount();

            std::string output;  // the console moves
            std::thread reader([&] {
                char buffer[4096];
                ssize_t n;
                while ((n = read(stalled[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
            });
            drain.join();
            while (queued.GetQueuedCount() != 0) ZoLogger::Process();
            ZoLogger::Process();
            queued.Exit();
            dup2(console, STDOUT_FILENO);
            close(stalled[1]);
            reader.join();

            unsigned long const written =
                Occurrences(output, "first\n") + Occurrences(output, "plain ") +
                Occurrences(output, "float ") + Occurrences(output, "string ");
            unsigned long const reported = ReportedDrops(output);
            size_t const lines = Occurrences(output, "Log dropped");
            bool const sound = counted + 1 == 3 * kEach + 1 &&
                               written + reported == 3 * kEach + 1 && lines == 0;
            ChildWrite(fd, sound
                               ? std::string("ok")
                               : "counted " + std::to_string(counted) + ", written " +
                                     std::to_string(written) + ", reported " +
                                     std::to_string(reported) + ", lines " + std::to_string(lines));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << result.status;
        EXPECT_EQ(result.output, "ok") << (drop ? "drop" : "overwrite");
    }
}

// The console is a pipe read slowly and the draining thread takes a device program's 1 ms tick:
// writes to the full pipe wait, and the tick ends them part-way or before a byte went (a
// handler without SA_RESTART). Every line still comes out whole, in order.
TEST_F(LoggerTest, ConsoleLinesReachASlowReaderWholeUnderATick) {
    constexpr int kLines = 1500;
    std::string const pad(90, 'p');
    std::string expected;
    for (int i = 0; i < kLines; ++i) {
        char line[16];
        snprintf(line, sizeof line, "line %05d ", i);
        expected += line + pad + "\n";
    }
    for (int const flags : {SA_RESTART, 0}) {
        ChildResult const result = RunInChild([&](int fd) {
            alarm(60);  // a hang ends the child, and the test fails
            ZoLogger::InitAllLogger();
            ZoLogger queued;
            if (!queued.Init(Config(1, 64, false))) return ChildWrite(fd, "init failed");
            queued.SetSeverityLevel(31);
            queued.EnableChannels(0xFFFFFFFFu);
            std::string const got = PrintedToASlowConsole(flags, [&] {
                for (int i = 0; i < kLines; ++i) {
                    queued.LogArgs(kCh1, kDebug, "line %05d %s\n", i, pad.c_str());
                    ZoLogger::Process();
                }
            });
            queued.Exit();
            ChildWrite(fd, got == expected ? std::string("ok")
                                           : std::to_string(got.size()) + " bytes of " +
                                                 std::to_string(expected.size()));
        });
        EXPECT_TRUE(result.ExitedCleanly()) << result.status;
        EXPECT_EQ(result.output, "ok") << flags;
    }
}

// A device loop drains to a slow console (a pipe read at about 1 MB/s) while a thread logs the
// String form as fast as it can, most logs refused by the full ring. Each Process call writes
// what was queued when it began, the ring's capacity and one report line at most, however many
// logs were refused meanwhile: the refusals are a count in the report, never a line each.
// Entries written plus logs reported equal the logs made.
TEST_F(LoggerTest, RefusedStringLogsKeepEachProcessCallBounded) {
    constexpr uint32_t kRing = 64;
    constexpr int kCalls = 200;       // Process calls of the device loop, one a millisecond
    constexpr int kMaxLogs = 100000;  // the logging stops here, whatever happens
    ChildResult const result = RunInChild([](int fd) {
        alarm(60);  // a hang ends the child, and the test fails
        int console[2];
        if (pipe(console) != 0) return;
        fcntl(console[1], F_SETPIPE_SZ, 4096);
        setvbuf(stdout, nullptr, _IONBF, 0);  // each line is written by the call that prints it
        dup2(console[1], STDOUT_FILENO);
        std::string output;
        std::thread reader([&] {  // the slow console: 1 KiB a millisecond
            char buffer[1024];
            ssize_t n;
            while ((n = read(console[0], buffer, sizeof buffer)) > 0) {
                output.append(buffer, static_cast<size_t>(n));
                usleep(1000);
            }
        });

        ZoLogger::InitAllLogger();
        ZoLogger queued;
        if (!queued.Init(Config(1, kRing, true))) return ChildWrite(fd, "init failed");
        queued.SetSeverityLevel(31);
        queued.EnableChannels(0xFFFFFFFFu);
        std::atomic<bool> stop{false};
        std::atomic<int> made{0};
        std::thread logging([&] {
            for (int i = 0; i < kMaxLogs && !stop.load(); ++i, ++made) {
                queued.LogStringArgs(kCh1, kDebug, "entry %d %s\n", i, "text");
            }
        });
        while (made.load() < static_cast<int>(kRing)) usleep(100);  // the ring is full
        for (int call = 0; call < kCalls; ++call) {
            ZoLogger::Process();
            (void)!write(STDOUT_FILENO, "#", 1);  // ends the lines of this call
            usleep(1000);  // the loop's other work
        }
        stop.store(true);
        logging.join();
        ZoLogger::Process();
        queued.Exit();
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        close(console[1]);
        reader.join();

        size_t longest = 0;  // lines written by one Process call
        std::istringstream calls(output);
        std::string call;
        while (std::getline(calls, call, '#')) {
            longest = std::max<size_t>(longest, std::count(call.begin(), call.end(), '\n'));
        }
        unsigned long const reported = ReportedDrops(output);
        unsigned long const written = Occurrences(output, "entry ");
        size_t const lines = Occurrences(output, "Log dropped");
        bool const sound = longest <= kRing && lines == 0 && reported > 0 &&
                           written + reported == static_cast<unsigned long>(made.load());
        ChildWrite(fd, sound ? std::string("ok")
                             : "longest call " + std::to_string(longest) + " lines, " +
                                   std::to_string(lines) + " dropped lines, written " +
                                   std::to_string(written) + ", reported " +
                                   std::to_string(reported) + " of " +
                                   std::to_string(made.load()));
    });
    EXPECT_TRUE(result.ExitedCleanly()) << result.status;
    EXPECT_EQ(result.output, "ok");
}

// A thread logs faster than the output takes lines: one drain takes what was queued when it
// began (the ring's capacity at most, and the report) and returns, instead of following the
// logging for as long as it lasts. Both drains, both full-ring modes; in overwrite mode the
// logging thread may evict the entries before the drain reaches them, by the ring's own rule.
TEST_F(LoggerTest, OneDrainTakesAtMostWhatWasQueuedAtItsStart) {
    constexpr uint32_t kRing = 64;
    for (bool const drop : {true, false}) {
        for (bool const getLog : {false, true}) {
            std::string const path = TempPath("bounded.log");
            std::remove(path.c_str());
            Open(Config(2, kRing, drop, path.c_str()));
            std::atomic<bool> stop{false};
            std::thread logging([&] {
                for (int i = 0; i < 2000000 && !stop.load(); ++i) {
                    logger.LogArgs(kCh1, kDebug, "n %d", i);
                }
            });
            while (logger.GetQueuedCount() < kRing - 1) usleep(100);
            uint32_t taken = 0;
            if (getLog) {
                std::vector<char> buffer(1 << 16);
                unsigned long size = buffer.size();
                EXPECT_TRUE(logger.GetLog(0, buffer.data(), &size, &taken));
            } else {
                EXPECT_TRUE(ZoLogger::Process());
            }
            stop.store(true);
            logging.join();
            EXPECT_TRUE(logger.Exit());
            if (!getLog) {
                std::istringstream lines(ReadFile(path));
                std::string line;
                while (std::getline(lines, line)) {
                    bool const entry = line.rfind("n ", 0) == 0;
                    taken += entry || line.rfind("ZoLogger has dropped", 0) == 0 ? 1 : 0;
                }
            }
            EXPECT_GE(taken, 1u);  // entries, or the report of those overwritten meanwhile
            EXPECT_LE(taken, kRing) << (drop ? "drop" : "overwrite") << (getLog ? " GetLog" : "");
            std::remove(path.c_str());
        }
    }
}

TEST_F(LoggerTest, ConsolePrintsLongLinesWhole) {
    Open(Config(1));
    std::string const longText(2000, 'x');
    logger.LogArgs(kCh1, kDebug, "<%s>", longText.c_str());
    EXPECT_EQ(Drain(), "<" + longText + ">");
}

TEST_F(LoggerTest, FileLinesAreCutAt767Characters) {
    for (uint32_t type : {2u, 6u}) {
        std::string const path = TempPath("cut" + std::to_string(type) + ".log");
        std::remove(path.c_str());
        Open(Config(type, 32, true, path.c_str()));
        std::string const longText(800, 'y');
        logger.LogArgs(kCh1, kDebug, "%s", longText.c_str());
        logger.LogArgs(kCh1, kDebug, "short %d", 1);
        EXPECT_TRUE(ZoLogger::Process());
        EXPECT_EQ(ReadFile(path), std::string(767, 'y') + "\nshort 1\n") << type;
        EXPECT_TRUE(logger.Exit());
        std::remove(path.c_str());
    }
}

TEST_F(LoggerTest, FileOutputAppends) {
    std::string const path = TempPath("append.log");
    {
        std::ofstream out(path, std::ios::trunc);
        out << "earlier\n";
    }
    Open(Config(2, 32, true, path.c_str()));
    logger.LogStringArgs(kCh1, kDebug, "%d %s", 5, "five");
    ZoLogger::Process();
    EXPECT_TRUE(logger.Exit());
    EXPECT_EQ(ReadFile(path), "earlier\n5 five\n");
    std::remove(path.c_str());
}

// A pseudo-terminal whose slave side the logger's serial node opens.
class Pty {
public:
    Pty() {
        char name[256] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) == 0) m_path = name;
        if (m_slave >= 0) {
            termios t;
            tcgetattr(m_slave, &t);
            cfmakeraw(&t);
            tcsetattr(m_slave, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (m_master >= 0) close(m_master);
        if (m_slave >= 0) close(m_slave);
    }
    // Reads until `want` bytes came (two seconds at most), then whatever follows within 50 ms.
    std::string Read(size_t want) const {
        std::string got;
        for (int round = 0; round < 200 && got.size() < want; ++round) ReadSome(got, 10);
        while (ReadSome(got, 50)) {
        }
        return got;
    }
    std::string const& path() const { return m_path; }
    // One read of at most `most` bytes, when some wait.
    void ReadChunk(std::string& got, size_t most) const {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        char chunk[1024];
        ssize_t const r = read(m_master, chunk, std::min(most, sizeof chunk));
        if (r > 0) got.append(chunk, static_cast<size_t>(r));
    }

private:
    bool ReadSome(std::string& got, int waitMs) const {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return false;
        char chunk[1024];
        ssize_t r = read(m_master, chunk, sizeof chunk);
        if (r <= 0) return false;
        got.append(chunk, static_cast<size_t>(r));
        return true;
    }

    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

// The ZiNodeConfig layout read by ZoUART::Init.
struct SerialConfig {
    zaos::string path;
    int ints[9] = {8, 115200, 0, 1, 0, 0, 0, 0, 0};
    unsigned char bytes[2] = {0, 0};
    TestNodeConfig words{ZoUART::kConfigWords};

    explicit SerialConfig(std::string const& portPath) : path(portPath.c_str()) {
        words.SetPointer(ZoUART::kConfigPortPathWord, &path);
        for (unsigned i = 0; i < 9; ++i)
            words.SetPointer(ZoUART::kConfigFirstIntWord + i, &ints[i]);
        for (unsigned i = 0; i < 2; ++i)
            words.SetPointer(ZoUART::kConfigFirstByteWord + i, &bytes[i]);
    }
};

TEST_F(LoggerTest, SerialOutputWritesThroughTheNode) {
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    SerialConfig serial(pty.path());
    for (uint32_t type : {0u, 4u}) {
        auto c = Config(type);
        c.serialConfig = &serial.words.Config();
        Open(c);
        ZoUART* port = logger.GetSerial();
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->GetClassId(), static_cast<unsigned>(kClassIdUART));
        logger.LogArgs(kCh1, kDebug, "before open %d\n", 1);  // lost: the port is closed
        ZoLogger::Process();
        ASSERT_TRUE(port->OpenPort());

        std::string const longText(800, 'z');
        logger.LogArgs(kCh1, kDebug, "serial %d\n", 2);
        logger.LogArgs(kCh1, kDebug, "%s", longText.c_str());
        ZoLogger::Process();
        // The cut line goes out without its terminating zero.
        std::string const expected = "serial 2\n" + std::string(767, 'z');
        EXPECT_EQ(pty.Read(expected.size()), expected) << type;
        EXPECT_TRUE(logger.Exit());
        EXPECT_EQ(logger.GetSerial(), nullptr);
        ZoNodeFactory::GetFactory("ZoUART")->Destroy(0);
    }
}

// A device program's 1 ms tick runs on the thread that drains to a console read slowly: the
// serial writes block on the full terminal and the tick ends them part-way (or before a byte
// went, without SA_RESTART). Every line still reaches the port whole, in order.
TEST_F(LoggerTest, SerialLinesReachASlowConsoleWholeUnderATick) {
    constexpr int kLines = 1500;
    for (int const flags : {SA_RESTART, 0}) {
        Pty pty;
        ASSERT_FALSE(pty.path().empty());
        SerialConfig serial(pty.path());
        auto c = Config(0, 64, false);
        c.serialConfig = &serial.words.Config();
        Open(c);
        ASSERT_TRUE(logger.GetSerial()->OpenPort());
        std::string const pad(90, 'p');
        std::atomic<bool> logging{true};
        std::string got;
        std::thread reader([&] {
            // Slower than the writes, until they end: the terminal's buffer stays full.
            while (logging.load()) {
                pty.ReadChunk(got, 512);
                usleep(1000);
            }
            std::string const rest = pty.Read(0);
            got += rest;
        });
        {
            TickSignal tick(flags);
            ASSERT_TRUE(tick.Armed());
            for (int i = 0; i < kLines; ++i) {
                logger.LogArgs(kCh1, kDebug, "line %05d %s\n", i, pad.c_str());
                ZoLogger::Process();
            }
        }
        logging.store(false);
        reader.join();
        EXPECT_TRUE(logger.Exit());
        ZoNodeFactory::GetFactory("ZoUART")->Destroy(0);
        std::string expected;
        for (int i = 0; i < kLines; ++i) {
            char line[16];
            snprintf(line, sizeof line, "line %05d ", i);
            expected += line + pad + "\n";
        }
        ASSERT_EQ(got.size(), expected.size()) << flags;
        EXPECT_TRUE(got == expected) << flags;
    }
}

// A logger writing to a pty through the serial node that ZoUART's factory makes.
class SerialLoggerTest : public LoggerTest {
protected:
    void SetUp() override {
        LoggerTest::SetUp();
        ASSERT_FALSE(pty.path().empty());
        ASSERT_NE(uarts, nullptr);
        before = uarts->GetNodeList().GetCount();
    }
    ZoLogger::tConfiguration SerialOf(uint32_t type) {
        auto c = Config(type);
        c.serialConfig = &serial.words.Config();
        return c;
    }

    Pty pty;
    SerialConfig serial{pty.path()};
    ZoNodeFactory* const uarts = ZoNodeFactory::GetFactory("ZoUART");
    int before = 0;
};

// Every way a serial set-up ends (Exit, a second Init, the destructor) takes back the node it
// made: the factory's list is as it was.
TEST_F(SerialLoggerTest, SetUpAndTearDownLeaveTheFactoryListAsItWas) {
    for (uint32_t type : {0u, 4u, 0u}) {
        Open(SerialOf(type));
        EXPECT_EQ(uarts->GetNodeList().GetCount(), before + 1) << type;
        EXPECT_TRUE(logger.Exit());
        EXPECT_EQ(uarts->GetNodeList().GetCount(), before) << type;
    }
    {
        ZoLogger dropped;
        auto const c = SerialOf(0);
        ASSERT_TRUE(dropped.Init(c));
        ZoLogger::UnlinkLogger(c.id);
        ASSERT_TRUE(dropped.Init(c));  // set up again without Exit
        EXPECT_EQ(uarts->GetNodeList().GetCount(), before + 1);
    }
    EXPECT_EQ(uarts->GetNodeList().GetCount(), before);
}

// The serial node is the logger's, but its factory may still delete it (Destroy deletes the
// oldest node of an instance, and the logger's port is instance 0): the logger then writes
// nothing to it, and the set-up's end does not delete it again.
TEST_F(SerialLoggerTest, NodeDeletedByItsFactoryIsNotTouchedAgain) {
    for (uint32_t type : {0u, 4u}) {
        Open(SerialOf(type));
        ASSERT_NE(logger.GetSerial(), nullptr);
        ASSERT_TRUE(logger.GetSerial()->OpenPort());
        logger.GetSerial()->Exit();  // what deletes a port ends it first (its destructor does not)
        uarts->Destroy(0);
        EXPECT_EQ(logger.GetSerial(), nullptr) << type;
        logger.LogArgs(kCh1, kDebug, "after delete %d\n", 1);
        ZoLogger::Process();
        logger.Exit();
        EXPECT_EQ(uarts->GetNodeList().GetCount(), before) << type;
    }
}

// ---- GetLog -----------------------------------------------------------------------------------

TEST_F(LoggerTest, GetLogFillsASmallBuffer) {
    Open(Config(1, 8, true));
    std::string const forty(39, 'a');
    for (char c : {'1', '2', '3'}) {
        logger.LogArgs(kCh1, kDebug, "%s%c", forty.c_str(), c);
    }
    char buffer[100];
    memset(buffer, '#', sizeof buffer);
    unsigned long size = sizeof buffer;
    uint32_t count = 0;
    EXPECT_TRUE(logger.GetLog(0, buffer, &size, &count));
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buffer, 40), forty + "1");
    EXPECT_EQ(std::string(buffer + 40, 40), forty + "2");
    EXPECT_EQ(std::string(buffer + 80, 19), std::string(19, 'a'));
    EXPECT_EQ(buffer[99], '\0');
    EXPECT_EQ(logger.GetQueuedCount(), 0u);
}

TEST_F(LoggerTest, GetLogPlacesTheReportByMode) {
    struct Case {
        bool drop;
        std::vector<char const*> logs;  // into a ring of three
        char const* expected;
        uint32_t count;
    };
    Case const cases[] = {
        {true, {"first\n", "second\n"}, "first\nsecond\nZoLogger has dropped 1 logs\n\r", 3},
        {false,
         {"first\n", "second\n", "third\n", "fourth\n"},
         "ZoLogger has dropped 1 logs\n\rsecond\nthird\nfourth\n",
         4},
    };
    for (Case const& c : cases) {
        Open(Config(1, 4, c.drop));
        for (char const* text : c.logs) logger.LogArgs(kCh1, kDebug, text);
        if (c.drop) logger.Log(kCh1, 14, kDebug, "refused\n");
        char buffer[200] = {};
        unsigned long size = sizeof buffer;
        uint32_t count = 0;
        EXPECT_TRUE(logger.GetLog(0, buffer, &size, &count));
        EXPECT_EQ(std::string(buffer, size), c.expected);
        EXPECT_EQ(count, c.count);
        EXPECT_TRUE(logger.Exit());
    }
}

TEST_F(LoggerTest, GetLogCheckForLogDroppedReportsOnce) {
    Open(Config(1));
    char buffer[64];
    unsigned long size = sizeof buffer;
    uint32_t count = 7;
    logger.GetLogCheckForLogDropped(buffer, &count, &size);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(count, 0u);
    logger.Log(kCh1, 14, kDebug, "refused\n");
    logger.Log(kCh1, 15, kDebug, "refused\n");
    size = sizeof buffer;
    logger.GetLogCheckForLogDropped(buffer, &count, &size);
    EXPECT_EQ(std::string(buffer, size), "ZoLogger has dropped 2 logs\n\r");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(logger.GetDroppedCount(), 0u);
}

// ---- Threads ----------------------------------------------------------------------------------

// Lines written plus the logs reported as dropped equal the calls made, in both full-ring modes.
TEST_F(LoggerTest, ConcurrentLoggingLosesNothingUnaccounted) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    for (bool drop : {true, false}) {
        std::string const path = TempPath(drop ? "mt_drop.log" : "mt_overwrite.log");
        std::remove(path.c_str());
        Open(Config(2, 16, drop, path.c_str()));
        ::testing::internal::CaptureStdout();
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    if (i % 7 == 0) {
                        logger.LogStringArgs(kCh1, kDebug, "t%d %s", t, "string");
                    } else {
                        logger.LogArgs(kCh1, kDebug, "t%d n%d", t, i);
                    }
                }
                running.fetch_sub(1);
            });
        }
        std::thread drainer([&] {
            while (running.load() > 0) ZoLogger::Process();
        });
        for (auto& t : threads) t.join();
        drainer.join();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no line for a refused log
        ZoLogger::Process();
        EXPECT_TRUE(logger.Exit());

        std::istringstream lines(ReadFile(path));
        std::string line;
        long written = 0;
        long reported = 0;
        unsigned dropped = 0;
        while (std::getline(lines, line)) {
            if (sscanf(line.c_str(), "ZoLogger has dropped %u logs", &dropped) == 1) {
                reported += dropped;
            } else if (line != "\r") {  // the report's own "\n\r" ends in a line of its own
                ++written;
            }
        }
        EXPECT_EQ(written + reported, kThreads * kPerThread) << (drop ? "drop" : "overwrite");
        std::remove(path.c_str());
    }
}

}  // namespace

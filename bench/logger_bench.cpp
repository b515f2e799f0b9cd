// The cost of one queued ZoLogger::Log call with three arguments, beside formatting the same line
// with snprintf, logging it with spdlog (null sink: spdlog formats, the sink drops the text) and a
// bare copy of the same values into a ring (the floor of any deferred logger). The ring is
// emptied between timed stretches, as a drain on another thread would keep it from filling; a
// ring left full, whose every log first evicts the oldest, is measured apart. After the run, the ratios to our queued call are
// printed. The paired benchmarks alternate
// batches of ours and of the reference within each iteration, so that both see the same machine
// load: their ratio is the steadier figure on a busy machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "zaos/log/ZoLogger.h"

#ifdef ZAOS_HAVE_SPDLOG
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr char kFormat[] = "Axis %u reached position %d after %ld us\n\r";
uint32_t g_Axis = 3;
int32_t g_Position = -123456;
int64_t g_Elapsed = 9876543210;

// A queued logger that keeps the last entries (overwrite mode) and writes nothing.
class QueuedLogger {
public:
    QueuedLogger() {
        ZoLogger::InitAllLogger();
        ZoLogger::tConfiguration c{};
        c.id = 1;
        c.outputType = ZoLogger::kOutputNone;
        c.logCount = 4096;
        c.dropWhenFull = false;
        m_Ok = m_Logger.Init(c);
        m_Logger.SetSeverityLevel(ZoLogger::kSeverityAll);
        m_Logger.EnableChannels(ZoLogger::kChannelAll);
    }
    ~QueuedLogger() { m_Logger.Exit(); }
    ZoLogger& Get() { return m_Logger; }
    bool Ok() const { return m_Ok; }

    void Log() { ZQLog_Debug(ZoLogger::kChannelGeneral, kFormat, g_Axis, g_Position, g_Elapsed); }
    // Empties the ring once it holds more than half its entries (the drain's work, not timed).
    void DrainWhenHalfFull() {
        if (m_Logger.GetQueuedCount() > 2048) m_Logger.Clear();
    }

private:
    ZoLogger m_Logger;
    bool m_Ok;
};

// The floor: the format, the severity and the three values stored into a ring slot.
class BareRing {
public:
    void Copy() {
        tSlot& slot = m_Slots[m_Next++ & 4095];
        slot.format = kFormat;
        slot.severity = ZoLogger::kSeverityDebug;
        slot.values[0] = g_Axis;
        slot.values[1] = static_cast<uint32_t>(g_Position);
        slot.values[2] = static_cast<uint64_t>(g_Elapsed);
        benchmark::ClobberMemory();
    }

private:
    struct tSlot {
        char const* format;
        uint32_t severity;
        uint64_t values[3];
    };
    std::vector<tSlot> m_Slots = std::vector<tSlot>(4096);
    uint64_t m_Next = 0;
};

void BM_ZoLoggerQueuedLog(benchmark::State& state) {
    QueuedLogger logger;
    if (!logger.Ok()) {
        state.SkipWithError("logger set-up failed");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        logger.Log();
        benchmark::ClobberMemory();
        if (++n == 2048) {
            n = 0;
            state.PauseTiming();
            logger.DrainWhenHalfFull();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ZoLoggerQueuedLog);

// A ring nobody drains, in overwrite mode: every log first evicts the oldest entry.
void BM_ZoLoggerQueuedLogFullRing(benchmark::State& state) {
    QueuedLogger logger;
    for (auto _ : state) {
        ZQLog_Debug(ZoLogger::kChannelGeneral, kFormat, g_Axis, g_Position, g_Elapsed);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ZoLoggerQueuedLogFullRing);

void BM_BareCopy(benchmark::State& state) {
    BareRing ring;
    for (auto _ : state) ring.Copy();
}
BENCHMARK(BM_BareCopy);

void BM_ZoLoggerFilteredLog(benchmark::State& state) {
    QueuedLogger logger;
    logger.Get().SetSeverityLevel(ZoLogger::kSeverityError);
    for (auto _ : state) {
        ZQLog_Debug(ZoLogger::kChannelGeneral, kFormat, g_Axis, g_Position, g_Elapsed);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ZoLoggerFilteredLog);

void BM_Snprintf(benchmark::State& state) {
    char line[ZQLogger_MaxStringLength];
    for (auto _ : state) {
        int n =
            snprintf(line, sizeof line, kFormat, g_Axis, g_Position, static_cast<long>(g_Elapsed));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_Snprintf);

// What Process later spends per entry: formatting the stored values.
void BM_ZoLoggerFormatEntry(benchmark::State& state) {
    ZoLogger::tRingBufferEntry entry{};
    entry.format = kFormat;
    entry.count = 3;
    entry.params[0] = {g_Axis, ZoLogger::kParamInt32};
    entry.params[1] = {static_cast<uint32_t>(g_Position), ZoLogger::kParamInt32};
    entry.params[2] = {static_cast<uint64_t>(g_Elapsed), ZoLogger::kParamInt64};
    char line[ZQLogger_MaxStringLength];
    for (auto _ : state) {
        unsigned long n = ZoLogger::FormatEntry(line, sizeof line, entry);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_ZoLoggerFormatEntry);

#ifdef ZAOS_HAVE_SPDLOG
void BM_Spdlog(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    spdlog::logger logger("bench", sink);
    logger.set_level(spdlog::level::debug);
    for (auto _ : state) {
        logger.debug("Axis {} reached position {} after {} us\n\r", g_Axis, g_Position, g_Elapsed);
    }
}
BENCHMARK(BM_Spdlog);
#endif

// Alternates batches of queued logs and of `reference` calls; reports both costs and the ratio.
template <class Reference>
void Paired(benchmark::State& state, Reference reference) {
    using Clock = std::chrono::steady_clock;
    constexpr int kBatch = 64;
    QueuedLogger logger;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        auto const t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            logger.Log();
            benchmark::ClobberMemory();
        }
        auto const t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i) reference();
        auto const t2 = Clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
        logger.DrainWhenHalfFull();
    }
    double const calls = static_cast<double>(state.iterations()) * kBatch;
    double const oursNs = std::chrono::duration<double, std::nano>(ours).count() / calls;
    double const theirsNs = std::chrono::duration<double, std::nano>(theirs).count() / calls;
    state.counters["ours_ns"] = oursNs;
    state.counters["ref_ns"] = theirsNs;
    state.counters["ratio"] = oursNs > 0 ? theirsNs / oursNs : 0;
}

void BM_PairedSnprintf(benchmark::State& state) {
    char line[ZQLogger_MaxStringLength];
    Paired(state, [&] {
        int n =
            snprintf(line, sizeof line, kFormat, g_Axis, g_Position, static_cast<long>(g_Elapsed));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(line);
    });
}
BENCHMARK(BM_PairedSnprintf);

void BM_PairedBareCopy(benchmark::State& state) {
    BareRing ring;
    Paired(state, [&] { ring.Copy(); });
}
BENCHMARK(BM_PairedBareCopy);

#ifdef ZAOS_HAVE_SPDLOG
void BM_PairedSpdlog(benchmark::State& state) {
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    spdlog::logger logger("paired", sink);
    logger.set_level(spdlog::level::debug);
    Paired(state, [&] {
        logger.debug("Axis {} reached position {} after {} us\n\r", g_Axis, g_Position, g_Elapsed);
    });
}
BENCHMARK(BM_PairedSpdlog);
#endif

// Keeps each benchmark's time per iteration to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                m_Ns[run.benchmark_name()] = run.GetAdjustedRealTime();
                auto ratio = run.counters.find("ratio");
                if (ratio != run.counters.end()) {
                    m_Paired[run.benchmark_name()] = {run.counters.at("ours_ns").value,
                                                      run.counters.at("ref_ns").value,
                                                      ratio->second.value};
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        auto ours = m_Ns.find("BM_ZoLoggerQueuedLog");
        if (ours == m_Ns.end() || ours->second <= 0) return;
        printf("\nRatios to one queued ZoLogger::Log call (%.1f ns):\n", ours->second);
        for (char const* other : {"BM_Snprintf", "BM_Spdlog", "BM_BareCopy",
                                  "BM_ZoLoggerQueuedLogFullRing"}) {
            auto it = m_Ns.find(other);
            if (it == m_Ns.end()) continue;
            printf("  %-16s %8.1f ns  %6.1fx\n", other + 3, it->second, it->second / ours->second);
        }
        for (auto const& [name, p] : m_Paired) {
            printf("  %-16s %8.1f ns  %6.1fx  (paired batches, ours %.1f ns)\n", name.c_str() + 9,
                   p.theirs, p.ratio, p.ours);
        }
        // The two figures the logger is held to: how much cheaper than formatting the line at
        // once (snprintf / ours), and how far above a bare copy (ours / bare copy).
        auto snprintfRun = m_Paired.find("BM_PairedSnprintf");
        auto bareRun = m_Paired.find("BM_PairedBareCopy");
        if (snprintfRun != m_Paired.end() && bareRun != m_Paired.end()) {
            printf("\nsnprintf / queued log: %.1fx    queued log / bare copy: %.1fx\n",
                   snprintfRun->second.ratio,
                   bareRun->second.ratio > 0 ? 1.0 / bareRun->second.ratio : 0.0);
        }
    }

private:
    struct tPaired {
        double ours, theirs, ratio;
    };
    std::map<std::string, double> m_Ns;
    std::map<std::string, tPaired> m_Paired;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

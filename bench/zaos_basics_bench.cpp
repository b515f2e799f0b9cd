// The framework's basics beside their usual references: ZoCRC beside zlib's crc32, and
// zaos::string appending and formatting beside std::string. Every case runs as an "ours" and a
// "reference" benchmark; after the run a table prints each pair's time ratio (ours / reference,
// below 1 means ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zaos/ZoCRC.h"
#include "zaos/ZoString.h"

#ifdef ZAOS_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Fills the block from a fixed-seed linear congruential sequence, so every run and both sides of a
// CRC pair hash the same bytes. Each byte is bits 16..23 of the 32-bit state after one step.
std::vector<uint8_t> MakeBlock(size_t size) {
    std::vector<uint8_t> block(size);
    uint32_t x = 12345;
    for (auto& b : block) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return block;
}

// ---- CRC-32 -----------------------------------------------------------------------------------

void CrcOurs(benchmark::State& state) {
    auto const block = MakeBlock(static_cast<size_t>(state.range(0)));
    ZoCRC crc;
    crc.bitReversedOutput = false;  // the plain CRC-32 that zlib computes
    // Init runs once, outside the timed loop, so its cost does not count toward the measured time.
    crc.Init();
    for (auto _ : state) {
        // DoNotOptimize keeps the unused result alive, so the compiler cannot drop the computation
        // it measures.
        benchmark::DoNotOptimize(
            crc.ComputeCRC32(block.data(), static_cast<uint32_t>(block.size())));
    }
    // The byte count per iteration times the iterations gives the library its bytes-per-second
    // rate. For the 64 KiB case and 1000 iterations that is 65,536,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#ifdef ZAOS_HAVE_ZLIB
void CrcZlib(benchmark::State& state) {
    auto const block = MakeBlock(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A starting value of 0 makes each call compute the CRC of the block from scratch.
        benchmark::DoNotOptimize(crc32(0L, block.data(), static_cast<uInt>(block.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
#endif

// ---- Appending --------------------------------------------------------------------------------

constexpr int kAppends = 1000;

void AppendCharOurs(benchmark::State& state) {
    for (auto _ : state) {
        // The string is built anew in every iteration, so each iteration pays for growing it from
        // empty, allocations included.
        zaos::string s;
        // 'a' + i % 26 cycles through the lowercase letters: i = 0 gives 'a' and i = 27 gives 'b'.
        for (int i = 0; i < kAppends; ++i) s += static_cast<char>('a' + i % 26);
        benchmark::DoNotOptimize(s.buffer);
    }
}

void AppendCharStd(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kAppends; ++i) s += static_cast<char>('a' + i % 26);
        benchmark::DoNotOptimize(s.data());
    }
}

void AppendTextOurs(benchmark::State& state) {
    for (auto _ : state) {
        zaos::string s;
        // Eleven characters per append, so each iteration ends with 11,000 characters.
        for (int i = 0; i < kAppends; ++i) s += "node/child ";
        benchmark::DoNotOptimize(s.buffer);
    }
}

void AppendTextStd(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kAppends; ++i) s += "node/child ";
        benchmark::DoNotOptimize(s.data());
    }
}

// ---- Formatting -------------------------------------------------------------------------------

// The usual std::string formatting: measure, size, format in place.
template <typename... Args>
void StdAppendFormat(std::string& s, char const* format, Args... args) {
    // With a null buffer and size 0, snprintf writes nothing and returns the length the text needs
    // without its terminator. For "%s%d" with "ZoUART" and 7 that is 7.
    int const size = std::snprintf(nullptr, 0, format, args...);
    size_t const start = s.size();
    // resize makes size() cover exactly the formatted text. std::string keeps a slot for the
    // terminator past size(), so the null that snprintf writes lands there.
    s.resize(start + static_cast<size_t>(size));
    // The limit of size + 1 lets the whole text and its terminating null fit.
    std::snprintf(&s[start], static_cast<size_t>(size) + 1, format, args...);
}

void FormatOurs(benchmark::State& state) {
    // i runs on across iterations, so each name differs: ZoUART0, ZoUART1 and so on.
    int i = 0;
    for (auto _ : state) {
        zaos::string s;
        s.Format("%s%d", "ZoUART", i++);
        benchmark::DoNotOptimize(s.buffer);
    }
}

void FormatStd(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::string s;
        StdAppendFormat(s, "%s%d", "ZoUART", i++);
        benchmark::DoNotOptimize(s.data());
    }
}

constexpr int kFormats = 100;

void AppendFormatOurs(benchmark::State& state) {
    for (auto _ : state) {
        zaos::string s;
        // Each line looks like "[3] value=1.500\n" for i = 3, so one iteration appends 100 such
        // lines.
        for (int i = 0; i < kFormats; ++i) s.AppendFormat("[%d] %s=%.3f\n", i, "value", i * 0.5);
        benchmark::DoNotOptimize(s.buffer);
    }
}

void AppendFormatStd(benchmark::State& state) {
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < kFormats; ++i)
            StdAppendFormat(s, "[%d] %s=%.3f\n", i, "value", i * 0.5);
        benchmark::DoNotOptimize(s.data());
    }
}

// ---- Pairs and the ratio table ----------------------------------------------------------------

struct Pair {
    // The prefix of both benchmark names; "/ours" or "/reference" is appended to it.
    std::string name;
    void (*ours)(benchmark::State&);
    void (*reference)(benchmark::State&);  // null when the reference is not built in
    std::string referenceName;
    // The byte count passed as Arg to both benchmarks of the pair. 0 means no Arg is registered
    // and the name gets no suffix.
    int64_t arg;
};

std::vector<Pair> Pairs() {
    // Stays null without zlib, so the CRC pairs register only ours and their table rows print n/a.
    void (*crcReference)(benchmark::State&) = nullptr;
#ifdef ZAOS_HAVE_ZLIB
    crcReference = CrcZlib;
#endif
    return {
        {"crc32 64 B", CrcOurs, crcReference, "zlib crc32", 64},
        {"crc32 64 KiB", CrcOurs, crcReference, "zlib crc32", 64 * 1024},
        {"append 1000 chars", AppendCharOurs, AppendCharStd, "std::string", 0},
        {"append 1000 texts", AppendTextOurs, AppendTextStd, "std::string", 0},
        {"format one name", FormatOurs, FormatStd, "std::string+snprintf", 0},
        {"append-format 100 lines", AppendFormatOurs, AppendFormatStd, "std::string+snprintf", 0},
    };
}

// Console output as usual, plus each run's real time per iteration by name.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto const& run : runs) {
            // Only iteration runs are kept; aggregate rows such as means are left out.
            if (run.run_type == Run::RT_Iteration) {
                // GetAdjustedRealTime is the time per iteration in the run's unit, and dividing by
                // the unit's multiplier gives seconds. For example, 250 in nanoseconds becomes 250
                // / 1e9 = 2.5e-7 s.
                times[run.benchmark_name()] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }
    std::map<std::string, double> times;  // seconds per iteration
};

// Rebuilds the name the library reports for a run: the registered name, then "/" and the Arg when
// one was set. For example, "crc32 64 B/ours/64".
std::string Name(Pair const& p, char const* side) {
    std::string name = p.name + "/" + side;
    if (p.arg != 0) name += "/" + std::to_string(p.arg);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    auto const pairs = Pairs();
    for (auto const& p : pairs) {
        auto* ours = benchmark::RegisterBenchmark((p.name + "/ours").c_str(), p.ours);
        // Arg is added only for a nonzero arg, the same rule Name follows, so the table lookup
        // finds the run.
        if (p.arg != 0) ours->Arg(p.arg);
        if (p.reference != nullptr) {
            auto* ref = benchmark::RegisterBenchmark((p.name + "/reference").c_str(), p.reference);
            if (p.arg != 0) ref->Arg(p.arg);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-26s %-22s %14s %14s %8s\n", "case", "reference", "ours ns", "reference ns",
                "ratio");
    // Rows follow the order of Pairs. A pair whose ours run is missing, for example one left out
    // by a filter, prints no row; a missing reference prints n/a.
    for (auto const& p : pairs) {
        auto const ours = reporter.times.find(Name(p, "ours"));
        auto const ref = reporter.times.find(Name(p, "reference"));
        if (ours == reporter.times.end()) continue;
        if (ref == reporter.times.end()) {
            std::printf("%-26s %-22s %14.1f %14s %8s\n", p.name.c_str(), p.referenceName.c_str(),
                        ours->second * 1e9, "n/a", "n/a");
            continue;
        }
        // Times are kept in seconds; times 1e9 gives nanoseconds, and the ratio of the seconds is
        // the same as the ratio of the nanoseconds.
        std::printf("%-26s %-22s %14.1f %14.1f %8.2f\n", p.name.c_str(), p.referenceName.c_str(),
                    ours->second * 1e9, ref->second * 1e9, ours->second / ref->second);
    }
    return 0;
}

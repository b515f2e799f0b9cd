// Three-phase sine commutation: ZoAxisDriveSinus::Process (Q15 table, integer only) beside the
// same three phases computed with double-precision sin(). Both run over the same positions and
// amplitudes in alternating batches, so that both see the same machine load; after the run the
// time per call of each and the ratio (reference / ours, above 1 means ours is faster) are
// printed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "zaos/drivers/ZoAxisDriveSinus.h"

namespace {

constexpr uint32_t kTableSize = 4096;
constexpr int kBatch = 1024;

struct Input {
    int32_t position, amplitude;
};

struct Result {
    double oursNs = 0, referenceNs = 0;
};
Result g_Last;  // of the final run

std::vector<int16_t> SineTable() {
    std::vector<int16_t> table(kTableSize);
    for (uint32_t i = 0; i < kTableSize; ++i) {
        table[i] = static_cast<int16_t>(std::lround(32767.0 * std::sin(2 * M_PI * i / kTableSize)));
    }
    return table;
}

// Positions over several periods of both signs, amplitudes of both signs.
std::vector<Input> Inputs() {
    std::vector<Input> inputs(kBatch);
    uint32_t x = 12345;
    for (Input& in : inputs) {
        x = x * 1103515245u + 12345u;
        in.position = static_cast<int32_t>(x >> 8) % (8 * kTableSize) - 4 * kTableSize;
        x = x * 1103515245u + 12345u;
        in.amplitude = static_cast<int32_t>(x >> 16) - 32768;
    }
    return inputs;
}

// What a drive would write without a table: A sin(theta), A sin(theta - 120), A sin(theta + 120).
void ReferencePhases(int32_t angle, int32_t amplitude, uint32_t& a, uint32_t& b, uint32_t& c) {
    constexpr double kStep = 2 * M_PI / kTableSize;
    constexpr double kThird = 2 * M_PI / 3;
    double const theta = angle * kStep;
    a = static_cast<uint32_t>(static_cast<int32_t>(amplitude * std::sin(theta)));
    b = static_cast<uint32_t>(static_cast<int32_t>(amplitude * std::sin(theta - kThird)));
    c = static_cast<uint32_t>(static_cast<int32_t>(amplitude * std::sin(theta + kThird)));
}

void Commutation(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto const table = SineTable();
    auto const inputs = Inputs();
    ZoAxisDriveSinus::tSinusParameters const parameters{
        static_cast<int32_t>(kTableSize), kTableSize, static_cast<int32_t>(2 * kTableSize / 3),
        static_cast<int32_t>(kTableSize / 3), table.data()};
    ZoAxisDriveSinus::tSinusDescriptor descriptor{100, 0, -30, 0};
    uint32_t a = 0, b = 0, c = 0;
    Clock::duration ours{}, reference{};
    for (auto _ : state) {
        auto const t0 = Clock::now();
        for (Input const& in : inputs) {
            descriptor.position = in.position;
            descriptor.amplitude = in.amplitude;
            ZoAxisDriveSinus::Process(descriptor, parameters, a, b, c);
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
            benchmark::DoNotOptimize(c);
        }
        auto const t1 = Clock::now();
        for (Input const& in : inputs) {
            ReferencePhases(in.position - descriptor.offset1 - descriptor.offset2, in.amplitude, a,
                            b, c);
            benchmark::DoNotOptimize(a);
            benchmark::DoNotOptimize(b);
            benchmark::DoNotOptimize(c);
        }
        auto const t2 = Clock::now();
        ours += t1 - t0;
        reference += t2 - t1;
    }
    double const calls = static_cast<double>(state.iterations()) * kBatch;
    g_Last.oursNs = std::chrono::duration<double, std::nano>(ours).count() / calls;
    g_Last.referenceNs = std::chrono::duration<double, std::nano>(reference).count() / calls;
    state.counters["ours_ns"] = g_Last.oursNs;
    state.counters["sin_ns"] = g_Last.referenceNs;
    state.counters["ratio"] = g_Last.oursNs > 0 ? g_Last.referenceNs / g_Last.oursNs : 0;
}
BENCHMARK(Commutation);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_Last.oursNs > 0) {
        std::printf(
            "\nthree-phase commutation per call: ours %.2f ns, double sin() %.2f ns, "
            "ratio %.1fx\n",
            g_Last.oursNs, g_Last.referenceNs, g_Last.referenceNs / g_Last.oursNs);
    }
    return 0;
}

// Holds the calling thread, and every thread it starts meanwhile, on one CPU for the object's
// lifetime: the CPU the first holder of the process ran on, so the halves of a comparison (ours
// and the reference) share one CPU and its load. Round-trip benchmarks run a second time so: on
// these VMs a wake-up across CPUs costs more than the rest of a loopback round trip, which swings
// unpinned ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>

#include <memory>
#include <string>

namespace bench {

class OneCpu {
public:
    OneCpu() {
        held = sched_getaffinity(0, sizeof before, &before) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        static int const cpu = sched_getcpu();
        CPU_SET(cpu, &one);
        held = held && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu() {
        if (held) sched_setaffinity(0, sizeof before, &before);
    }
    OneCpu(OneCpu const&) = delete;
    OneCpu& operator=(OneCpu const&) = delete;

    bool isHeld() const { return held; }

private:
    cpu_set_t before;
    bool held = false;
};

// Registers `run` twice with `iterations`: on all CPUs as `name`, and held on one CPU as
// "`name` (one CPU)". `run` gets the key to file its figures under: `key`, or "`key` (one CPU)".
inline void RegisterBothWays(std::string const& name, std::string const& key,
                             void (*run)(benchmark::State&, std::string const&), int iterations) {
    for (bool pinned : {false, true}) {
        std::string const suffix = pinned ? " (one CPU)" : "";
        benchmark::RegisterBenchmark((name + suffix).c_str(),
                                     [=](benchmark::State& state) {
                                         std::unique_ptr<OneCpu> hold;
                                         if (pinned) hold = std::make_unique<OneCpu>();
                                         run(state, key + suffix);
                                     })
            ->Iterations(iterations)
            ->UseRealTime();
    }
}

}  // namespace bench

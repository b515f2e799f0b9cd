// Holds the calling thread, and every thread it starts meanwhile, on the CPU it runs on, for the
// object's lifetime. Round-trip benchmarks run a second time so: on these VMs a wake-up across
// CPUs costs more than the rest of a loopback round trip, which swings unpinned ratios.
#pragma once

#include <sched.h>

namespace bench {

class OneCpu {
public:
    OneCpu() {
        held = sched_getaffinity(0, sizeof before, &before) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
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

}  // namespace bench

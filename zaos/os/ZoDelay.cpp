#include "zaos/os/ZoDelay.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

std::atomic<uint64_t> ZoDelayDrv::clocksPerSecond{ZoDelayDrv::kUncalibratedRate};
std::atomic<int> ZoDelayDrv::calibrated{0};
std::atomic<int> ZoDelayDrv::calibrationRuns{0};

namespace {

uint64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

timespec ToTimespec(uint64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ULL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ULL);
    return ts;
}

// Ticks per unit, computed once from the calibrated rate.
uint64_t CachedTicks(std::atomic<uint64_t>& cache, uint64_t divisor) {
    uint64_t ticks = cache.load(std::memory_order_relaxed);
    if (ticks == 0) {
        ticks = ZoDelay::CyclesPerSec() / divisor;
        cache.store(ticks, std::memory_order_relaxed);
    }
    return ticks;
}

// Ticks that `amount` units (unitsPerSecond of them to a second) are worth at the counter's
// rate; from the rate per second, so no fraction of a tick per unit is lost. Saturates.
uint64_t TicksFor(uint64_t amount, uint64_t unitsPerSecond) {
    unsigned __int128 const ticks =
        static_cast<unsigned __int128>(amount) * ZoDelay::CyclesPerSec() / unitsPerSecond;
    return ticks > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ticks);
}

std::atomic<uint64_t> ticksMs{0};
std::atomic<uint64_t> ticksUs{0};
std::atomic<uint64_t> ticksNs{0};

constexpr uint64_t kCalibrationNs = 100000000;  // the counter is measured over at least 0.1 s

// The counter and the monotonic clock read at one moment.
struct Reading {
    uint64_t clocks;
    uint64_t ns;
};

// The clock read between two counter readings, taken a few times: a preemption widens the try
// it lands in, so the narrowest try pairs the clock with the counter at one moment.
Reading ReadTogether() {
    Reading best{0, 0};
    uint64_t bestWidth = UINT64_MAX;
    for (int attempt = 0; attempt < 5; ++attempt) {
        uint64_t const before = ZoDelay::Clocks();
        uint64_t const ns = MonotonicNs();
        uint64_t const after = ZoDelay::Clocks();
        if (after - before < bestWidth) {
            bestWidth = after - before;
            best = {before + (after - before) / 2, ns};
        }
    }
    return best;
}

}  // namespace

void ZoDelayDrv::Calibrate() {
    static std::once_flag once;
    std::call_once(once, [] {
        calibrationRuns.fetch_add(1);
        // The rate is the ticks over the time between the same two readings, however long the
        // interval lasted (a thread held at its end makes it longer, not the rate higher).
        Reading const first = ReadTogether();
        Reading last;
        do {
            last = ReadTogether();
        } while (last.ns - first.ns < kCalibrationNs);
        unsigned __int128 const rate = static_cast<unsigned __int128>(last.clocks - first.clocks) *
                                       1000000000ULL / (last.ns - first.ns);
        clocksPerSecond.store(static_cast<uint64_t>(rate), std::memory_order_relaxed);
        calibrated.store(1, std::memory_order_release);
    });
}

uint64_t ZoDelay::GetTickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 1000000ULL;
}

uint64_t ZoDelay::GetTickUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

uint64_t ZoDelay::GetTickNs() {
    return MonotonicNs();
}

uint64_t ZoDelay::Clocks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return MonotonicNs();  // a 1 GHz counter where there is no time-stamp counter
#endif
}

void ZoDelay::Init() {
    ZoDelayDrv::Calibrate();
}

void ZoDelay::Calibrate() {
    ZoDelayDrv::Calibrate();
}

uint64_t ZoDelay::CyclesPerSec() {
    if (!ZoDelayDrv::IsCalibrated()) ZoDelayDrv::Calibrate();
    return ZoDelayDrv::clocksPerSecond.load(std::memory_order_relaxed);
}

uint64_t ZoDelay::CyclesPerMs() {
    return CachedTicks(ticksMs, 1000ULL);
}
uint64_t ZoDelay::CyclesPerUs() {
    return CachedTicks(ticksUs, 1000000ULL);
}
uint64_t ZoDelay::CyclesPerNs() {
    return CachedTicks(ticksNs, 1000000000ULL);
}

int ZoDelay::SleepMs(uint32_t ms) {
    // 64-bit microseconds, handed to usleep in pieces below a second (POSIX limit).
    uint64_t remaining = static_cast<uint64_t>(ms) * 1000ULL;
    int result = 0;
    while (remaining > 0) {
        uint64_t const piece = remaining < 999999ULL ? remaining : 999999ULL;
        result = usleep(static_cast<useconds_t>(piece));
        if (result != 0) break;
        remaining -= piece;
    }
    return result;
}

int ZoDelay::SleepUs(uint32_t us) {
    return usleep(us);
}

void ZoDelay::SleepNs(uint64_t ns) {
    uint64_t const now = MonotonicNs();
    SleepAbsoluteNs(ns > UINT64_MAX - now ? UINT64_MAX : now + ns);  // saturates, never wraps
}

void ZoDelay::SleepAbsoluteNs(uint64_t deadlineNs) {
    timespec const deadline = ToTimespec(deadlineNs);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void ZoDelay::CycleSpin(uint64_t start, uint64_t ticks) {
    while (Clocks() - start < ticks) {
    }
}

void ZoDelay::CycleSpinMs(uint64_t ms) {
    uint64_t const start = Clocks();
    CycleSpin(start, TicksFor(ms, 1000ULL));
}

void ZoDelay::CycleSpinUs(uint64_t us) {
    uint64_t const start = Clocks();
    CycleSpin(start, TicksFor(us, 1000000ULL));
}

void ZoDelay::CycleSpinNs(uint64_t ns) {
    uint64_t const start = Clocks();
    CycleSpin(start, TicksFor(ns, 1000000000ULL));
}

void ZoDelay::CycleSpinAbsoluteNs(int64_t deadlineNs) {
    while (static_cast<int64_t>(MonotonicNs()) < deadlineNs) {
    }
}

// ZoDelay: the framework's clock. Monotonic time stamps (CLOCK_MONOTONIC), sleeps that yield the
// processor, and busy waits measured with the time-stamp counter (RDTSC), whose rate is measured
// once against the monotonic clock (about 0.1 s of busy waiting): the ticks counted divided by
// the time measured between the same two readings, so a thread preempted during the measurement
// still gets the rate the counter runs at.
//
// Calibration runs once per process, by ExtMain's Init or by whichever operation first needs the
// counter rate; concurrent first calls wait for that one calibration. Before it the rate reads as
// 1,000,000 ticks per second. All operations are static and callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>

// Static state of the clock, used only by ZoDelay.
class ZoDelayDrv {
public:
    static constexpr uint64_t kUncalibratedRate = 1000000;

    static void Calibrate();
    static bool IsCalibrated() { return calibrated.load(std::memory_order_acquire) != 0; }
    static int CalibrationRuns() { return calibrationRuns.load(); }

    static std::atomic<uint64_t> clocksPerSecond;

private:
    static std::atomic<int> calibrated;
    static std::atomic<int> calibrationRuns;
};

class ZoDelay {
public:
    // Monotonic time stamps.
    static uint64_t GetTickMs();
    static uint64_t GetTickUs();
    static uint64_t GetTickNs();
    static uint64_t Clocks();  // raw time-stamp counter

    // Calibration; Exit does nothing.
    static void Init();
    static void Calibrate();
    static void Exit() {}
    static uint64_t CyclesPerSec();
    static uint64_t CyclesPerMs();  // integer quotients (whole ticks), cached on first use
    static uint64_t CyclesPerUs();
    static uint64_t CyclesPerNs();

    // Sleeps. SleepMs takes any 32-bit count (split into usleep calls) and returns what the last
    // usleep returned (-1 when a signal cut it short). SleepNs/SleepAbsoluteNs resume after
    // signals until the monotonic deadline; a SleepNs deadline past the clock's 64-bit range is
    // the end of that range (in effect for good), never a wrapped one.
    static int SleepMs(uint32_t ms);
    static int SleepUs(uint32_t us);
    static void SleepNs(uint64_t ns);
    static void SleepAbsoluteNs(uint64_t deadlineNs);

    // Busy waits on the counter (no system calls in the loop) for the ticks the time is worth at
    // the counter's rate per second, whole ticks per unit or not.
    static void CycleSpinMs(uint64_t ms);
    static void CycleSpinUs(uint64_t us);
    static void CycleSpinNs(uint64_t ns);
    static void CycleSpinAbsoluteNs(int64_t deadlineNs);  // on the monotonic clock

private:
    static void CycleSpin(uint64_t start, uint64_t ticks);
};

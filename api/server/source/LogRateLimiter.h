// LogRateLimiter: keeps a line that a peer can trigger once per frame from flooding the output.
//
// At most `linesPerWindow` lines pass per window; the others are counted. The first line that
// passes after some were held back is preceded by "(N similar lines suppressed)", so nothing is
// lost silently. One limiter per kind of line.
//
// Thread rules: none; one thread uses a limiter (the device loop).
// In namespace zoapi with the server library's other helpers: a generated stub sees this header,
// and a schema without package may declare a message of the same name in the global namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace zoapi {

class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogRateLimiter(uint32_t linesPerWindow = 10,
                            Clock::duration window = std::chrono::seconds(1));

    // True when a line may be printed now. `suppressed` receives how many lines were held back
    // since the last one that passed (0 when none); the caller mentions them with its line.
    bool Allow(uint64_t& suppressed);

    // Prints the suppression note (when lines were held back) to `out`, then runs `line`, which
    // prints the line itself; or only counts it.
    void Print(std::function<void()> const& line, FILE* out = stdout);

    uint64_t Suppressed() const { return held; }

    // The time source (the steady clock by default); tests set their own.
    void SetClock(std::function<Clock::time_point()> now) { clock = std::move(now); }

    // Sends the protobuf library's own log lines (it prints one for every malformed text field a
    // peer sends) through a limiter to standard error. Process-wide and thread-safe: a device
    // program calls it once at start-up.
    static void LimitProtobufLogs();

private:
    uint32_t const limit;
    Clock::duration const window;
    Clock::time_point windowStart{};
    uint32_t passed = 0;
    uint64_t held = 0;
    std::function<Clock::time_point()> clock;
};

}  // namespace zoapi

// LogRateLimiter: keeps a line that a peer can trigger once per frame from flooding the output.
//
// At most `linesPerWindow` lines pass per window; the others are counted. The first line that
// passes after some were held back is preceded by "(N similar lines suppressed)", so nothing is
// lost silently. One limiter per kind of line. Lines go out through ZoLineOutput, so a device
// program that started its writers never waits on a stalled output for them.
//
// Thread rules: none; one thread uses a limiter (the device loop).
// In namespace zoapi with the server library's other helpers: a generated stub sees this header,
// and a schema without package may declare a message of the same name in the global namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>

namespace zoapi {

class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    // Where Print writes (through ZoLineOutput; its header stays out of this one, which the
    // generated stubs see).
    enum class Output { kStdout, kStderr };

    explicit LogRateLimiter(uint32_t linesPerWindow = 10,
                            Clock::duration window = std::chrono::seconds(1));

    // True when a line may be printed now. `suppressed` receives how many lines were held back
    // since the last one that passed (0 when none); the caller mentions them with its line.
    bool Allow(uint64_t& suppressed);

    // Has `line` write the line (newline included) into a stream, then writes it, after the
    // suppression note when lines were held back, to `output` through ZoLineOutput; or only
    // counts it.
    void Print(std::function<void(std::ostream&)> const& line, Output output = Output::kStdout);
    // For a line that prints itself to a stdio stream (and waits as that stream does): the
    // suppression note goes to `out`, then `line` runs; or the line is only counted.
    void Print(std::function<void()> const& line, FILE* out);

    uint64_t Suppressed() const { return held; }

    // The time source (the steady clock by default); tests set their own.
    void SetClock(std::function<Clock::time_point()> now) { clock = std::move(now); }

    // Sends the protobuf library's own log lines (it prints one for every malformed text field a
    // peer sends) through a limiter to standard error (ZoLineOutput). Process-wide and
    // thread-safe: a device program calls it once at start-up.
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

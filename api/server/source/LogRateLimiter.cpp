#include "api/server/source/LogRateLimiter.h"

#include <cinttypes>
#include <utility>

LogRateLimiter::LogRateLimiter(uint32_t linesPerWindow, Clock::duration windowLength)
    : limit(linesPerWindow), window(windowLength) {}

bool LogRateLimiter::Allow(uint64_t& suppressed) {
    Clock::time_point const now = clock ? clock() : Clock::now();
    if (passed == 0 || now - windowStart >= window) {
        windowStart = now;
        passed = 0;
    }
    if (passed >= limit) {
        ++held;
        suppressed = 0;
        return false;
    }
    ++passed;
    suppressed = held;
    held = 0;
    return true;
}

void LogRateLimiter::Print(std::function<void()> const& line, FILE* out) {
    uint64_t suppressed = 0;
    if (!Allow(suppressed)) return;
    if (suppressed != 0) {
        std::fprintf(out, "(%" PRIu64 " similar lines suppressed)\n", suppressed);
        std::fflush(out);
    }
    line();
}

#include "api/server/source/LogRateLimiter.h"

#include <google/protobuf/stubs/logging.h>

#include <cinttypes>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "zaos/log/ZoLineOutput.h"

namespace zoapi {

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

void LogRateLimiter::Print(std::function<void(std::ostream&)> const& line, Output output) {
    uint64_t suppressed = 0;
    if (!Allow(suppressed)) return;
    std::ostringstream text;
    if (suppressed != 0) text << "(" << suppressed << " similar lines suppressed)\n";
    line(text);
    ZoLineOutput::Write(output == Output::kStderr ? ZoLineOutput::kStderr : ZoLineOutput::kStdout,
                        text.str());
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

void LogRateLimiter::LimitProtobufLogs() {
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel level, char const* file, int line,
                                       std::string const& message) {
        static std::mutex mutex;
        static LogRateLimiter limiter;
        static char const* const kLevels[] = {"INFO", "WARNING", "ERROR", "FATAL"};
        std::lock_guard<std::mutex> lock(mutex);
        limiter.Print(
            [&](std::ostream& out) {
                out << "[libprotobuf " << kLevels[level >= 0 && level <= 3 ? level : 3] << " "
                    << file << ":" << line << "] " << message << "\n";
            },
            Output::kStderr);
    });
}

}  // namespace zoapi

/*
 * Formats one line stamped with local time and writes it to standard error.
 */
#include "core/services/progress_line.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace wek::services {

void progressLine(std::string_view level, const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same now as seconds, so both parts of the stamp agree.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    ::localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // A string_view need not end in NUL, so the level's length is passed as the precision.
    std::fprintf(stderr, "[%s.%03d] [executor] [%.*s] %s\n", stamp, static_cast<int>(millis),
                 static_cast<int>(level.size()), level.data(), text.c_str());
    std::fflush(stderr);
}

}  // namespace wek::services

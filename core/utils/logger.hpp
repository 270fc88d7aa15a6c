#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace wek::utils::logger {

// Same values as spdlog's levels; 7 and above are treated as Info wherever applied.
enum class LogLevel : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Critical = 5, Off = 6 };

using LogForwardCallback =
    std::function<void(const std::string& level, const std::string& source, const std::string& message)>;

// Builds the process logger (coloured stderr + "/tmp/wek-bridge.log"); false when logging
// is disabled or a sink cannot be built.
bool initialize(const std::string& name, LogLevel level);
bool isEnabled();
void setLevel(LogLevel level);
// Output that must appear even without a logger: falls back to stderr.
void alwaysOutput(const std::string& text);
void setLogForwardCallback(LogForwardCallback callback);
// For a daemon, before it starts any thread: the standard-error sink becomes a rotating sink
// on path (owner-only, appended to, kept as standard output and error), so its log is bounded as
// the shared log is.
void rotateConsoleInto(const std::string& path);

namespace detail {
// No line below this level is written or forwarded: a plain read that spares the lines never
// written the formatting and the logger lookup. Follows the levels set through this facade.
extern std::atomic<int> minimumLevel;
inline bool belowMinimum(LogLevel level) noexcept {
    int value = static_cast<int>(level);
    if (value < 0 || value >= 7) value = static_cast<int>(LogLevel::Info);
    return value < minimumLevel.load(std::memory_order_relaxed);
}
std::shared_ptr<spdlog::logger> getLogger();
LogForwardCallback& getLogForwardCallback();
// Type-erased so each call site instantiates only the argument packing.
void logv(LogLevel level, fmt::string_view format, fmt::format_args args) noexcept;
}  // namespace detail

// True when a line of this level would be written or forwarded: lets a caller skip building
// an argument that only a log line reads.
bool wouldLog(LogLevel level) noexcept;

template <typename... Args>
void trace(fmt::string_view format, const Args&... args) {
    if (detail::belowMinimum(LogLevel::Trace)) return;
    detail::logv(LogLevel::Trace, format, fmt::make_format_args(args...));
}
template <typename... Args>
void debug(fmt::string_view format, const Args&... args) {
    if (detail::belowMinimum(LogLevel::Debug)) return;
    detail::logv(LogLevel::Debug, format, fmt::make_format_args(args...));
}
template <typename... Args>
void info(fmt::string_view format, const Args&... args) {
    if (detail::belowMinimum(LogLevel::Info)) return;
    detail::logv(LogLevel::Info, format, fmt::make_format_args(args...));
}
template <typename... Args>
void warn(fmt::string_view format, const Args&... args) {
    if (detail::belowMinimum(LogLevel::Warn)) return;
    detail::logv(LogLevel::Warn, format, fmt::make_format_args(args...));
}
template <typename... Args>
void error(fmt::string_view format, const Args&... args) {
    if (detail::belowMinimum(LogLevel::Error)) return;
    detail::logv(LogLevel::Error, format, fmt::make_format_args(args...));
}
template <typename... Args>
void critical(fmt::string_view format, const Args&... args) {
    if (detail::belowMinimum(LogLevel::Critical)) return;
    detail::logv(LogLevel::Critical, format, fmt::make_format_args(args...));
}

}  // namespace wek::utils::logger

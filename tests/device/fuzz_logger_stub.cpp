// Silent logger for the stand-alone fuzz build, which does not link spdlog.
#include "core/utils/logger.hpp"

namespace wek::utils::logger {
// Every line "would" be written, so the fuzzed decoder also builds its log arguments.
bool wouldLog(LogLevel) noexcept { return true; }
namespace detail {
std::atomic<int> minimumLevel{0};
void logv(LogLevel, fmt::string_view, fmt::format_args) noexcept {}
}  // namespace detail
}  // namespace wek::utils::logger

// Silent logger for the stand-alone fuzz build, which does not link spdlog.
#include "core/utils/logger.hpp"

namespace wek::utils::logger::detail {
void logv(LogLevel, fmt::string_view, fmt::format_args) noexcept {}
}  // namespace wek::utils::logger::detail

#pragma once

#include <string>
#include <string_view>

namespace wek::services {

// The fixed progress lines of a service's start and stop, written to standard error whether or
// not logging is enabled, in the log's own line format ("[2026-01-02 03:04:05.678] [executor]
// [info] text"), and flushed at once so that they keep their order when standard error is a pipe.
void progressLine(std::string_view level, const std::string& text);

}  // namespace wek::services

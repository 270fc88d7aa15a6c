#pragma once

#include <functional>
#include <string>

namespace ws_utils {

enum class WriterLogLevel { Warning, Error };

// Receives a writer's messages. Inside a pipeline the node hands its own log here, so a
// plug-in never opens the interface server's log file; when empty the process logger is used.
using WriterLog = std::function<void(WriterLogLevel level, const std::string& message)>;

}  // namespace ws_utils

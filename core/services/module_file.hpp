#pragma once

#include <optional>
#include <string>

namespace wek::services::executor {

// Why a node's "module_path" cannot be loaded as a plug-in file, or empty when it can be
// opened as a regular file. Looked at without blocking: a FIFO, a device (/dev/zero), a
// socket or a directory is never a plug-in, and the loader would block on a FIFO or read a
// device. Used by "validate" and by graph_host before it loads a module.
std::optional<std::string> moduleFileProblem(const std::string& path);

}  // namespace wek::services::executor

#pragma once

#include <string>

namespace wek::nodes {

// Why `path` is no regular file to replay (it does not open, or it is a FIFO, device or
// directory: a reader would wait for a writer or never end), empty when it is one. Never blocks.
std::string regularFileProblem(const std::string& path);

}  // namespace wek::nodes

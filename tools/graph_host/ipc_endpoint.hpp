#pragma once

#include <string>

namespace wek::graph {

// "/tmp/wek-pipeline-<id>-control.sock", the file that adoption looks for.
std::string controlSocketPath(const std::string& pipelineId);
std::string logSocketPath(const std::string& pipelineId);

}  // namespace wek::graph

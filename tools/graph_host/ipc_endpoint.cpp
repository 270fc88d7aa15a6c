/*
 * Derives both socket paths from the id alone: "a1" gives /tmp/wek-pipeline-a1-control.sock and
 * /tmp/wek-pipeline-a1-logs.sock.
 */
#include "tools/graph_host/ipc_endpoint.hpp"

namespace wek::graph {

std::string controlSocketPath(const std::string& pipelineId) {
    return "/tmp/wek-pipeline-" + pipelineId + "-control.sock";
}

std::string logSocketPath(const std::string& pipelineId) { return "/tmp/wek-pipeline-" + pipelineId + "-logs.sock"; }

}  // namespace wek::graph

#pragma once

#include <optional>
#include <string>
#include <string_view>

// What executor_daemon and its runner graph_host both rely on: where a runner's sockets lie,
// the pipeline's state names, the handshake's members and which pipeline ids are taken.
namespace wek::pipeline {

// 1 to 64 of [A-Za-z0-9._-], not "." or "..": the id goes into file names and socket paths.
bool isValidPipelineId(std::string_view id);

// A runner binds its sockets in this folder: "wek-pipeline-<id>-control.sock" (the file
// adoption looks for) and "wek-pipeline-<id>-logs.sock".
inline constexpr std::string_view kRunnerSocketFolder = "/tmp";
std::string controlSocketPath(const std::string& id);
std::string logSocketPath(const std::string& id);
// The pipeline id in a control-socket file name, or empty when the name is not one.
std::string idFromControlSocketName(std::string_view name);

// A pipeline's state. The runner says created, running, stopped or (as it ends) destroyed; the
// daemon adds ended (its runner is gone), unresponsive (adopted before it answered) and unknown
// (it did not say). Other is a name a runner gives outside these, which the daemon passes on.
enum class PipelineState { Created, Running, Stopped, Destroyed, Ended, Unresponsive, Unknown, Other };
// The state's name ("other" for Other, whose name is the runner's).
const char* stateName(PipelineState state);
// The state of that name; Other for any other text.
PipelineState stateFromName(std::string_view name);

// The handshake file's members: "status" is "ready" with the rest, or "error" with "message".
namespace handshake {
inline constexpr const char* kStatus = "status";
inline constexpr const char* kReady = "ready";
inline constexpr const char* kError = "error";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kPipelineId = "pipelineId";
inline constexpr const char* kControlEndpoint = "controlEndpoint";
inline constexpr const char* kLogEndpoint = "logEndpoint";
inline constexpr const char* kLogFile = "logFile";
inline constexpr const char* kPid = "pid";
inline constexpr const char* kState = "state";
inline constexpr const char* kNodeCount = "nodeCount";
}  // namespace handshake

}  // namespace wek::pipeline

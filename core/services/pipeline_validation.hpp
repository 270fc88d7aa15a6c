#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wek::services::executor {

// A member of a configuration object that nothing reads (a misspelt "config", say): ignored,
// and said so.
struct UnknownMember {
    std::string member;              // as written, quoted only so far
    std::string in;                  // "the pipeline", "node 'a'", "pipe at index 0"
    std::vector<std::string> known;  // the members read there
    // "Unknown member 'conifg' of node 'a' ignored (known: id, module_path, config, inboxCapacity)"
    std::string text() const;
};

// Outcome of checking a pipeline configuration: the first failed check, if any, and the
// unknown members of the pipeline, its nodes and its pipes (at most kMaxUnknownNamed named, the
// rest counted), whatever the outcome.
struct ValidationResult {
    bool valid = true;
    std::string message;
    std::string type;  // "pipeline_validation_error", "node_validation_error", ...
    std::vector<std::string> details;
    std::vector<UnknownMember> unknownMembers;
    std::size_t unknownNotNamed = 0;

    void addDetail(const std::string& detail) { details.push_back(detail); }
    // The unknown members as lines, with one for those not named.
    std::vector<std::string> warnings() const;
};
inline constexpr std::size_t kMaxUnknownNamed = 16;
// Most nodes a pipeline may have: graph_host runs each on a thread of its own.
inline constexpr std::size_t kMaxPipelineNodes = 8192;

struct ValidationOptions {
    // graph_host loads the modules instead, which says more than a file test.
    bool checkModuleFiles = true;
    // The settings of the built-in nodes that can be checked without starting them; graph_host
    // leaves them to the nodes, which refuse them at start.
    bool checkNodeSettings = true;
};

// Checks shape, node count, module files, unique ids, pipe ends, acyclicity, the runner's settings
// ("logLevel", "inboxCapacity") and the known settings of built-in nodes, stopping at the first
// failure. The same checks serve the "validate" operation and graph_host. A module path that
// cannot be checked (too long, a directory of it unreadable) is a failure, never thrown.
ValidationResult validatePipeline(const nlohmann::json& config, const ValidationOptions& options = {});
ValidationResult validateNode(const nlohmann::json& node, std::size_t index, const ValidationOptions& options = {});
ValidationResult validatePipe(const nlohmann::json& pipe, std::size_t index, const std::set<std::string>& nodeIds);
// Cycle check; assumes every node and pipe passed already.
ValidationResult validateGraph(const nlohmann::json& config);

// A plug-in's name from its module path: the file name without "lib" and extensions
// ("build/lib/libcsvsink.so" gives "csvsink").
std::string pluginNameFromPath(const std::string& path);

// The runner's log threshold: a level name (debug, info, warning or warn, error, critical; any
// letter case) or 0 to 4. Empty for anything else.
std::optional<int> logLevelSetting(const nlohmann::json& value);
// Longest module path looked at (the system's PATH_MAX).
inline constexpr std::size_t kMaxModulePathLength = 4096;
// Largest inbox a node may be given.
inline constexpr int64_t kMaxInboxCapacity = 1 << 20;

}  // namespace wek::services::executor

#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wek::services::executor {

// Outcome of checking a pipeline configuration: the first failed check, if any.
struct ValidationResult {
    bool valid = true;
    std::string message;
    std::string type;  // "pipeline_validation_error", "node_validation_error", ...
    std::vector<std::string> details;

    void addDetail(const std::string& detail) { details.push_back(detail); }
};

struct ValidationOptions {
    // graph_host loads the modules instead, which says more than a file test.
    bool checkModuleFiles = true;
};

// Checks shape, module files, unique ids, pipe ends, acyclicity and the runner's settings
// ("logLevel", "inboxCapacity"), stopping at the first failure. The same checks serve the
// "validate" operation and graph_host. A file-system error other than a missing path is thrown.
ValidationResult validatePipeline(const nlohmann::json& config, const ValidationOptions& options = {});
ValidationResult validateNode(const nlohmann::json& node, std::size_t index, const ValidationOptions& options = {});
ValidationResult validatePipe(const nlohmann::json& pipe, std::size_t index, const std::set<std::string>& nodeIds);
// Cycle check; assumes every node and pipe passed already.
ValidationResult validateGraph(const nlohmann::json& config);

// The runner's log threshold: a level name (debug, info, warning or warn, error, critical; any
// letter case) or 0 to 4. Empty for anything else.
std::optional<int> logLevelSetting(const nlohmann::json& value);
// Largest inbox a node may be given.
inline constexpr int64_t kMaxInboxCapacity = 1 << 20;

}  // namespace wek::services::executor

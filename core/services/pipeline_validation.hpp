#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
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

// Checks shape, module files, unique ids, pipe ends and acyclicity, stopping at the first
// failure. A file-system error other than a missing path is thrown.
ValidationResult validatePipeline(const nlohmann::json& config);
ValidationResult validateNode(const nlohmann::json& node, std::size_t index);
ValidationResult validatePipe(const nlohmann::json& pipe, std::size_t index, const std::set<std::string>& nodeIds);
// Cycle check; assumes every node and pipe passed already.
ValidationResult validateGraph(const nlohmann::json& config);

}  // namespace wek::services::executor

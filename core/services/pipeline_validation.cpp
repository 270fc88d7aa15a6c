#include "core/services/pipeline_validation.hpp"

#include <filesystem>
#include <unordered_map>
#include <unordered_set>

namespace wek::services::executor {

using nlohmann::json;

namespace {

ValidationResult failure(const std::string& message, const std::string& type, const std::string& detail = {}) {
    ValidationResult result;
    result.valid = false;
    result.message = message;
    result.type = type;
    if (!detail.empty()) result.addDetail(detail);
    return result;
}

using Adjacency = std::unordered_map<std::string, std::vector<std::string>>;
using IdSet = std::unordered_set<std::string>;

// Depth-first search from one id, visiting destinations in pipe order. Iterative, so long
// chains of nodes cannot exhaust the stack.
bool hasCycle(const Adjacency& adjacency, const std::string& start, IdSet& visited, IdSet& inProgress) {
    struct Frame {
        const std::string* id;
        const std::vector<std::string>* destinations;
        std::size_t next;
    };
    static const std::vector<std::string> kNone;
    auto destinationsOf = [&](const std::string& id) {
        auto it = adjacency.find(id);
        return it == adjacency.end() ? &kNone : &it->second;
    };

    std::vector<Frame> stack;
    visited.insert(start);
    inProgress.insert(start);
    stack.push_back({&start, destinationsOf(start), 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.destinations->size()) {
            inProgress.erase(*top.id);
            stack.pop_back();
            continue;
        }
        const std::string& destination = (*top.destinations)[top.next++];
        if (visited.count(destination) != 0) {
            if (inProgress.count(destination) != 0) return true;
            continue;
        }
        visited.insert(destination);
        inProgress.insert(destination);
        stack.push_back({&destination, destinationsOf(destination), 0});
    }
    return false;
}

}  // namespace

ValidationResult validateNode(const json& node, std::size_t index) {
    const std::string type = "node_validation_error";
    const std::string at = std::to_string(index);

    if (!node.is_object() || !node.contains("id")) {
        return failure("Node missing required field 'id'", type, "Node at index " + at + " is missing 'id' field");
    }
    // The id's type is checked before a detail needs it as text.
    if (!node["id"].is_string()) {
        return failure("Node 'id' must be a string", type, "Node at index " + at + " has non-string 'id'");
    }
    const std::string id = node["id"].get<std::string>();
    if (!node.contains("module_path")) {
        return failure("Node missing required field 'module_path'", type,
                       "Node '" + id + "' is missing 'module_path' field");
    }
    if (!node["module_path"].is_string()) {
        return failure("Node 'module_path' must be a string", type, "Node '" + id + "' has non-string 'module_path'");
    }
    const std::string path = node["module_path"].get<std::string>();
    // Any kind of file-system object counts; errors other than "not found" propagate.
    if (std::filesystem::status(path).type() == std::filesystem::file_type::not_found) {
        return failure("Node module file not found", type,
                       "Module file not found: " + path + " for node '" + id + "'");
    }
    if (node.contains("config") && !node["config"].is_object()) {
        return failure("Node 'config' must be an object", type, "Node '" + id + "' has non-object 'config'");
    }
    return {};
}

ValidationResult validatePipe(const json& pipe, std::size_t index, const std::set<std::string>& nodeIds) {
    const std::string type = "pipe_validation_error";
    const std::string at = std::to_string(index);

    if (!pipe.is_object() || !pipe.contains("source")) {
        return failure("Pipe missing required field 'source'", type, "Pipe at index " + at + " is missing 'source' field");
    }
    if (!pipe.contains("destination")) {
        return failure("Pipe missing required field 'destination'", type,
                       "Pipe at index " + at + " is missing 'destination' field");
    }
    if (!pipe["source"].is_string() || !pipe["destination"].is_string()) {
        return failure("Pipe 'source' and 'destination' must be strings", type);
    }
    const std::string source = pipe["source"].get<std::string>();
    const std::string destination = pipe["destination"].get<std::string>();
    if (nodeIds.count(source) == 0) {
        return failure("Pipe references non-existent source node", type,
                       "Pipe at index " + at + " references non-existent source node: " + source);
    }
    if (nodeIds.count(destination) == 0) {
        return failure("Pipe references non-existent destination node", type,
                       "Pipe at index " + at + " references non-existent destination node: " + destination);
    }
    if (source == destination) {
        return failure("Pipe creates self-loop", type, "Pipe at index " + at + " creates self-loop for node: " + source);
    }
    return {};
}

ValidationResult validateGraph(const json& config) {
    std::set<std::string> ids;
    for (const auto& node : config["nodes"]) ids.insert(node["id"].get<std::string>());

    Adjacency adjacency;
    for (const auto& pipe : config["pipes"]) {
        adjacency[pipe["source"].get<std::string>()].push_back(pipe["destination"].get<std::string>());
    }

    IdSet visited;
    IdSet inProgress;
    for (const auto& id : ids) {
        if (visited.count(id) != 0) continue;
        if (hasCycle(adjacency, id, visited, inProgress)) {
            return failure("Pipeline contains cycles", "graph_validation_error", "Cycle detected in pipeline graph");
        }
    }
    return {};
}

ValidationResult validatePipeline(const json& config) {
    const std::string type = "pipeline_validation_error";
    if (!config.is_object() || !config.contains("nodes") || !config["nodes"].is_array()) {
        return failure("Pipeline missing or invalid 'nodes' array", type);
    }
    if (!config.contains("pipes") || !config["pipes"].is_array()) {
        return failure("Pipeline missing or invalid 'pipes' array", type);
    }

    std::set<std::string> ids;
    const json& nodes = config["nodes"];
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        ValidationResult node = validateNode(nodes[i], i);
        if (!node.valid) {
            node.type = "node_validation_error";
            return node;
        }
        const std::string id = nodes[i]["id"].get<std::string>();
        if (!ids.insert(id).second) {
            return failure("Duplicate node ID found", type, "Node ID '" + id + "' is used multiple times");
        }
    }

    const json& pipes = config["pipes"];
    for (std::size_t j = 0; j < pipes.size(); ++j) {
        ValidationResult pipe = validatePipe(pipes[j], j, ids);
        if (!pipe.valid) {
            pipe.type = "pipe_validation_error";
            return pipe;
        }
    }

    return validateGraph(config);
}

}  // namespace wek::services::executor

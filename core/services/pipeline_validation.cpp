#include "core/services/pipeline_validation.hpp"

#include <cctype>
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

bool isInboxCapacity(const json& value) {
    return value.is_number_integer() && value.get<int64_t>() >= 1 && value.get<int64_t>() <= kMaxInboxCapacity;
}

const std::string kCapacityRule = "an integer from 1 to " + std::to_string(kMaxInboxCapacity);

// Settings of the runner itself, checked once the graph is sound.
ValidationResult validateSettings(const json& config) {
    const std::string type = "pipeline_validation_error";
    if (config.contains("logLevel") && !logLevelSetting(config["logLevel"])) {
        return failure("Pipeline 'logLevel' is invalid", type,
                       "Invalid 'logLevel': " + config["logLevel"].dump() +
                           " (use debug, info, warning, error, critical or 0 to 4)");
    }
    if (config.contains("inboxCapacity") && !isInboxCapacity(config["inboxCapacity"])) {
        return failure("Pipeline 'inboxCapacity' is invalid", type,
                       "Invalid 'inboxCapacity': " + config["inboxCapacity"].dump() + " (use " + kCapacityRule + ")");
    }
    return {};
}

}  // namespace

std::optional<int> logLevelSetting(const json& value) {
    if (value.is_number_integer()) {
        const int64_t level = value.get<int64_t>();
        if (level >= 0 && level <= 4) return static_cast<int>(level);
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string name = value.get<std::string>();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "debug") return 0;
    if (name == "info") return 1;
    if (name == "warning" || name == "warn") return 2;
    if (name == "error") return 3;
    if (name == "critical") return 4;
    return std::nullopt;
}

ValidationResult validateNode(const json& node, std::size_t index, const ValidationOptions& options) {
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
    // An empty path would make the runner load itself.
    if (path.empty()) {
        return failure("Node module file not found", type, "Node '" + id + "' has an empty 'module_path'");
    }
    // Any kind of file-system object counts; errors other than "not found" propagate.
    if (options.checkModuleFiles &&
        std::filesystem::status(path).type() == std::filesystem::file_type::not_found) {
        return failure("Node module file not found", type,
                       "Module file not found: " + path + " for node '" + id + "'");
    }
    if (node.contains("config") && !node["config"].is_object()) {
        return failure("Node 'config' must be an object", type, "Node '" + id + "' has non-object 'config'");
    }
    if (node.contains("inboxCapacity") && !isInboxCapacity(node["inboxCapacity"])) {
        return failure("Node 'inboxCapacity' is invalid", type,
                       "Node '" + id + "' has invalid 'inboxCapacity': " + node["inboxCapacity"].dump() + " (use " +
                           kCapacityRule + ")");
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

ValidationResult validatePipeline(const json& config, const ValidationOptions& options) {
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
        ValidationResult node = validateNode(nodes[i], i, options);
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

    ValidationResult graph = validateGraph(config);
    if (!graph.valid) return graph;
    return validateSettings(config);
}

}  // namespace wek::services::executor

#include "tools/graph_host/pipeline_config.hpp"

#include <cctype>
#include <map>
#include <queue>

namespace wek::graph {

using nlohmann::json;

namespace {

executor::LogLevel parseLevel(const json& value) {
    static const std::map<std::string, executor::LogLevel> names = {
        {"debug", executor::LogLevel::DEBUG},     {"info", executor::LogLevel::INFO},
        {"warning", executor::LogLevel::WARNING}, {"warn", executor::LogLevel::WARNING},
        {"error", executor::LogLevel::ERROR},     {"critical", executor::LogLevel::CRITICAL}};
    if (value.is_number_integer()) {
        const auto v = value.get<int64_t>();
        if (v >= 0 && v <= 4) return static_cast<executor::LogLevel>(v);
    } else if (value.is_string()) {
        std::string text = value.get<std::string>();
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto it = names.find(text); it != names.end()) return it->second;
    }
    throw ConfigError("Invalid 'logLevel': " + value.dump());
}

}  // namespace

PipelineConfig parsePipelineConfig(const json& document) {
    if (!document.is_object() || !document.contains("nodes") || !document["nodes"].is_array()) {
        throw ConfigError("Pipeline missing or invalid 'nodes' array");
    }
    if (!document.contains("pipes") || !document["pipes"].is_array()) {
        throw ConfigError("Pipeline missing or invalid 'pipes' array");
    }
    PipelineConfig config;
    if (document.contains("logLevel")) config.minLogLevel = parseLevel(document["logLevel"]);

    std::map<std::string, std::size_t> ids;
    const auto& nodes = document["nodes"];
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& node = nodes[i];
        const std::string where = "Node at index " + std::to_string(i);
        if (!node.is_object() || !node.contains("id")) throw ConfigError(where + " is missing 'id' field");
        if (!node["id"].is_string()) throw ConfigError(where + " has non-string 'id'");
        NodeSpec spec;
        spec.id = node["id"].get<std::string>();
        if (!node.contains("module_path")) throw ConfigError("Node '" + spec.id + "' is missing 'module_path' field");
        if (!node["module_path"].is_string()) {
            throw ConfigError("Node '" + spec.id + "' has non-string 'module_path'");
        }
        spec.modulePath = node["module_path"].get<std::string>();
        if (node.contains("config")) {
            if (!node["config"].is_object()) throw ConfigError("Node '" + spec.id + "' has non-object 'config'");
            spec.config = node["config"];
        }
        if (!ids.emplace(spec.id, i).second) throw ConfigError("Node ID '" + spec.id + "' is used multiple times");
        config.nodes.push_back(std::move(spec));
    }

    const auto& pipes = document["pipes"];
    for (std::size_t j = 0; j < pipes.size(); ++j) {
        const auto& pipe = pipes[j];
        const std::string where = "Pipe at index " + std::to_string(j);
        if (!pipe.is_object() || !pipe.contains("source")) throw ConfigError(where + " is missing 'source' field");
        if (!pipe.contains("destination")) throw ConfigError(where + " is missing 'destination' field");
        if (!pipe["source"].is_string() || !pipe["destination"].is_string()) {
            throw ConfigError(where + ": 'source' and 'destination' must be strings");
        }
        PipeSpec spec{pipe["source"].get<std::string>(), pipe["destination"].get<std::string>()};
        if (!ids.count(spec.source)) throw ConfigError(where + " references non-existent source node: " + spec.source);
        if (!ids.count(spec.destination)) {
            throw ConfigError(where + " references non-existent destination node: " + spec.destination);
        }
        if (spec.source == spec.destination) throw ConfigError(where + " creates self-loop for node: " + spec.source);
        config.pipes.push_back(std::move(spec));
    }
    topologicalOrder(config);  // rejects cycles
    return config;
}

std::vector<std::size_t> topologicalOrder(const PipelineConfig& config) {
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < config.nodes.size(); ++i) index[config.nodes[i].id] = i;
    std::vector<std::vector<std::size_t>> next(config.nodes.size());
    std::vector<std::size_t> incoming(config.nodes.size(), 0);
    for (const auto& pipe : config.pipes) {
        const auto from = index.at(pipe.source);
        const auto to = index.at(pipe.destination);
        next[from].push_back(to);
        ++incoming[to];
    }
    // Kahn's algorithm, taking ready nodes in configuration order.
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        if (incoming[i] == 0) ready.push(i);
    }
    std::vector<std::size_t> order;
    while (!ready.empty()) {
        const auto n = ready.top();
        ready.pop();
        order.push_back(n);
        for (const auto to : next[n]) {
            if (--incoming[to] == 0) ready.push(to);
        }
    }
    if (order.size() != config.nodes.size()) throw ConfigError("Cycle detected in pipeline graph");
    return order;
}

}  // namespace wek::graph

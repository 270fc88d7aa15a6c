/*
 * Turns a pipeline's JSON document into a PipelineConfig and works out an order for its nodes.
 * Parsing validates the whole document first and throws ConfigError if that fails, so the reads
 * after it make no checks of their own. Ordering needs only the parsed config: it maps node ids to
 * positions in config.nodes and counts the pipes into each node.
 */
#include "tools/graph_host/pipeline_config.hpp"

#include "core/services/pipeline_validation.hpp"

#include <map>
#include <queue>

namespace wek::graph {

using nlohmann::json;

PipelineConfig parsePipelineConfig(const json& document) {
    namespace checks = wek::services::executor;
    checks::ValidationOptions options;
    options.checkModuleFiles = false;
    options.checkNodeSettings = false;  // the nodes refuse their settings at start, naming the node
    const checks::ValidationResult result = checks::validatePipeline(document, options);
    if (!result.valid) {
        std::string text = result.message;
        for (const auto& detail : result.details) text += ": " + detail;
        throw ConfigError(text);
    }

    PipelineConfig config;
    config.unknownMembers = result.unknownMembers;
    config.unknownNotNamed = result.unknownNotNamed;
    if (document.contains("logLevel")) {
        // Dereferenced unchecked: this relies on validation having refused a level that
        // logLevelSetting cannot read.
        config.minLogLevel = static_cast<executor::LogLevel>(*checks::logLevelSetting(document["logLevel"]));
    }
    if (document.contains("inboxCapacity")) config.inboxCapacity = document["inboxCapacity"].get<std::size_t>();
    for (const auto& node : document["nodes"]) {
        NodeSpec spec;
        spec.id = node["id"].get<std::string>();
        spec.modulePath = node["module_path"].get<std::string>();
        if (node.contains("config")) spec.config = node["config"];
        if (node.contains("inboxCapacity")) spec.inboxCapacity = node["inboxCapacity"].get<std::size_t>();
        config.nodes.push_back(std::move(spec));
    }
    for (const auto& pipe : document["pipes"]) {
        config.pipes.push_back({pipe["source"].get<std::string>(), pipe["destination"].get<std::string>()});
    }
    return config;
}

std::vector<std::size_t> topologicalOrder(const PipelineConfig& config) {
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < config.nodes.size(); ++i) index[config.nodes[i].id] = i;
    std::vector<std::vector<std::size_t>> next(config.nodes.size());
    std::vector<std::size_t> incoming(config.nodes.size(), 0);
    // at() throws std::out_of_range for an id that is not a node. A pipe listed twice is counted
    // twice here and taken off twice below, so it does no harm.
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
        // The smallest ready index goes first: with nodes 0, 1, 2 and one pipe from 2 to 0, the
        // order is 1, 2, 0.
        const auto n = ready.top();
        ready.pop();
        order.push_back(n);
        for (const auto to : next[n]) {
            if (--incoming[to] == 0) ready.push(to);
        }
    }
    // Nodes on a cycle, and those downstream of it, never count down to zero, so they are missing
    // from order.
    if (order.size() != config.nodes.size()) throw ConfigError("Cycle detected in pipeline graph");
    return order;
}

}  // namespace wek::graph

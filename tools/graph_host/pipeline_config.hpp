#pragma once

#include "core/nodes/log_entry.hpp"
#include "core/services/pipeline_validation.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace wek::graph {

struct NodeSpec {
    std::string id;
    std::string modulePath;
    nlohmann::json config = nlohmann::json::object();  // {} when the node gives none
    std::size_t inboxCapacity = 0;                      // "inboxCapacity"; 0: the pipeline's
};

struct PipeSpec {
    std::string source;
    std::string destination;
};

struct PipelineConfig {
    std::vector<NodeSpec> nodes;
    std::vector<PipeSpec> pipes;
    // Entries below this level are discarded (top-level "logLevel": a level name or 0..4).
    executor::LogLevel minLogLevel = executor::LogLevel::INFO;
    // Packets a node's inbox holds before the oldest is dropped (top-level "inboxCapacity").
    std::size_t inboxCapacity = kDefaultInboxCapacity;
    // Members of the document nothing reads (a misspelt one, say), to be warned about.
    std::vector<wek::services::executor::UnknownMember> unknownMembers;
    std::size_t unknownNotNamed = 0;

    static constexpr std::size_t kDefaultInboxCapacity = 1024;
};

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks the document with the "validate" operation's checks (the module files are left to
// loading) and reads it. Throws ConfigError with the first failure's message and detail.
PipelineConfig parsePipelineConfig(const nlohmann::json& document);

// Node indices such that every pipe runs from an earlier to a later node (sources first).
// Throws ConfigError when the pipes form a cycle.
std::vector<std::size_t> topologicalOrder(const PipelineConfig& config);

}  // namespace wek::graph

/*
 * Checks a pipeline configuration held as JSON and turns the first problem found into a
 * ValidationResult with a message, an error type and usually a detail line. The ordered checks
 * cover shape and node count, then nodes, pipes, the graph and last the runner's own settings.
 * Later steps read ids and pipe ends without testing them again, since earlier steps have proved
 * that they exist and are strings, so the order must hold. Unknown members are gathered in a
 * separate pass that tolerates any shape and also runs after a failure.
 */
#include "core/services/pipeline_validation.hpp"
#include "core/services/module_file.hpp"

#include "core/service_messages/waveform_settings.hpp"
#include "core/utils/log_excerpt.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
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

// An outside text in a detail line: at most this much of it, so a reply stays bounded.
constexpr std::size_t kMaxQuoted = 256;

std::string quoted(const std::string& text) { return wek::utils::logExcerpt(text, kMaxQuoted); }

// Settings of the built-in nodes that are wrong whatever happens at start, by plug-in name
// (the module file's name without "lib" and extensions).
using SettingsCheck = std::function<std::optional<std::string>(const json& config)>;

// A missing fileName, or one that is not a string, passes here; just the empty string is reported.
std::optional<std::string> nonEmptyFileName(const json& config) {
    if (!config.is_object()) return std::nullopt;
    const auto it = config.find("fileName");
    if (it != config.end() && it->is_string() && it->get_ref<const std::string&>().empty()) {
        return "\"fileName\" must not be empty";
    }
    return std::nullopt;
}

// Built on the first call and then shared read-only; a function-local static is initialised once
// even when threads arrive together. Keys must match what pluginNameFromPath returns, letter case
// included, and a plug-in with no entry gets no settings check.
const std::unordered_map<std::string, SettingsCheck>& builtInSettingsChecks() {
    static const std::unordered_map<std::string, SettingsCheck> checks = {
        {"waveformsource", [](const json& c) { return wek::nodes::waveformSettingsError(c); }},
        {"csvsink", nonEmptyFileName},
        {"csvsource", nonEmptyFileName},
        {"recordingsource", nonEmptyFileName},
    };
    return checks;
}

using Adjacency = std::unordered_map<std::string, std::vector<std::string>>;
using IdSet = std::unordered_set<std::string>;

// Depth-first search from one id, visiting destinations in pipe order. Iterative, so long
// chains of nodes cannot exhaust the stack.
bool hasCycle(const Adjacency& adjacency, const std::string& start, IdSet& visited, IdSet& inProgress) {
    // Frames point at strings and lists owned by adjacency or by the caller's start, so neither
    // may change during the search. next is the index of the destination to try when the frame is
    // on top again.
    struct Frame {
        const std::string* id;
        const std::vector<std::string>* destinations;
        std::size_t next;
    };
    // A node with no outgoing pipe has no key in adjacency; the shared empty list lets it count as
    // a finished frame at once.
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
        // The destinations are used up, so the node leaves the current path but stays in visited.
        // Other routes may reach it later without that being a cycle.
        if (top.next == top.destinations->size()) {
            inProgress.erase(*top.id);
            stack.pop_back();
            continue;
        }
        // next moves on before the push below, because push_back may reallocate the stack and
        // leave top dangling. destination stays usable, as it refers into adjacency.
        const std::string& destination = (*top.destinations)[top.next++];
        // A visited node closes a cycle only if it is still on the current path. With a->b, a->c,
        // b->d and c->d, d is met a second time from c but is no longer in progress, so the search
        // goes on. With a->b and b->a, a is still in progress and the result is true.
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

// Signed and unsigned JSON integers both count, while 5.0 is a float and fails. An unsigned value
// too large for int64_t turns negative in the conversion, so the lower bound rejects it.
bool isInboxCapacity(const json& value) {
    return value.is_number_integer() && value.get<int64_t>() >= 1 && value.get<int64_t>() <= kMaxInboxCapacity;
}

// Gives "an integer from 1 to 1048576"; the pipeline and node messages share it, so both follow
// the constant.
const std::string kCapacityRule = "an integer from 1 to " + std::to_string(kMaxInboxCapacity);

// Settings of the runner itself, checked once the graph is sound.
ValidationResult validateSettings(const json& config) {
    const std::string type = "pipeline_validation_error";
    // contains comes first because operator[] on a const json needs the key to exist. An absent
    // setting is accepted, but one that is present and null is refused.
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

std::string pluginNameFromPath(const std::string& path) {
    std::string stem = std::filesystem::path(path).filename().string();
    // Cuts at the first dot, so "libcsvsink.so.1" becomes "libcsvsink" and then "csvsink". A
    // leading dot makes no cut, and a stem that is just "lib" is kept, so a non-empty file name
    // never gives an empty result.
    if (const auto dot = stem.find('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    if (stem.rfind("lib", 0) == 0 && stem.size() > 3) stem.erase(0, 3);
    return stem;
}

std::optional<int> logLevelSetting(const json& value) {
    if (value.is_number_integer()) {
        const int64_t level = value.get<int64_t>();
        if (level >= 0 && level <= 4) return static_cast<int>(level);
        return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string name = value.get<std::string>();
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes, hence the cast to unsigned char.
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
    // An id names the node in replies, logs and signals: it has to be a name.
    if (id.empty()) return failure("Node 'id' must not be empty", type, "Node at index " + at + " has an empty 'id'");
    if (id.find('\0') != std::string::npos) {
        return failure("Node 'id' must not contain NUL", type, "Node at index " + at + " has a NUL byte in its 'id'");
    }
    const std::string name = quoted(id);
    if (!node.contains("module_path")) {
        return failure("Node missing required field 'module_path'", type,
                       "Node '" + name + "' is missing 'module_path' field");
    }
    if (!node["module_path"].is_string()) {
        return failure("Node 'module_path' must be a string", type, "Node '" + name + "' has non-string 'module_path'");
    }
    const std::string path = node["module_path"].get<std::string>();
    // An empty path would make the runner load itself.
    if (path.empty()) {
        return failure("Node module file not found", type, "Node '" + name + "' has an empty 'module_path'");
    }
    if (path.size() > kMaxModulePathLength) {
        return failure("Node 'module_path' is invalid", type,
                       "Node '" + name + "' has a 'module_path' of " + std::to_string(path.size()) +
                           " bytes (at most " + std::to_string(kMaxModulePathLength) + ")");
    }
    // A JSON string may hold a NUL, but system calls take a path as a C string and stop there, so
    // the file opened would not be the one written.
    if (path.find('\0') != std::string::npos) {
        return failure("Node 'module_path' is invalid", type, "Node '" + name + "' has a NUL byte in its 'module_path'");
    }
    // It must exist and be a regular file that can be opened.
    if (options.checkModuleFiles) {
        std::error_code ec;
        const auto kind = std::filesystem::status(path, ec).type();
        // Tested before ec, because a missing path can set ec as well; the other order would
        // report it as one that cannot be checked. status follows symbolic links, so a link to
        // nothing counts as not found.
        if (kind == std::filesystem::file_type::not_found) {
            return failure("Node module file not found", type,
                           "Module file not found: " + quoted(path) + " for node '" + name + "'");
        }
        if (ec) {
            return failure("Node module file cannot be checked", type,
                           "Cannot check module file " + quoted(path) + " for node '" + name + "': " + ec.message());
        }
        // What graph_host would refuse to load ("create" fails on it) is refused here too.
        if (std::optional<std::string> problem = moduleFileProblem(path)) {
            return failure("Node module file cannot be loaded", type,
                           "Module file " + quoted(path) + " for node '" + name + "': " + *problem);
        }
    }
    // A config that is present but null also fails here, since null is not an object; leaving it
    // out is accepted.
    if (node.contains("config") && !node["config"].is_object()) {
        return failure("Node 'config' must be an object", type, "Node '" + name + "' has non-object 'config'");
    }
    if (node.contains("inboxCapacity") && !isInboxCapacity(node["inboxCapacity"])) {
        return failure("Node 'inboxCapacity' is invalid", type,
                       "Node '" + name + "' has invalid 'inboxCapacity': " + node["inboxCapacity"].dump() + " (use " +
                           kCapacityRule + ")");
    }
    if (options.checkNodeSettings && node.contains("config")) {
        const auto& checks = builtInSettingsChecks();
        // The lookup goes by file name alone, so a built-in node gets its check from whatever
        // directory it is loaded. config is known to be an object by this point.
        if (const auto check = checks.find(pluginNameFromPath(path)); check != checks.end()) {
            if (const auto error = check->second(node["config"])) {
                return failure("Node settings are invalid", type, "Node '" + name + "': " + *error);
            }
        }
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
                       "Pipe at index " + at + " references non-existent source node: " + quoted(source));
    }
    if (nodeIds.count(destination) == 0) {
        return failure("Pipe references non-existent destination node", type,
                       "Pipe at index " + at + " references non-existent destination node: " + quoted(destination));
    }
    // validateGraph would find a self-loop as a cycle too, but catching it here lets the message
    // name the pipe and the node.
    if (source == destination) {
        return failure("Pipe creates self-loop", type, "Pipe at index " + at + " creates self-loop for node: " + quoted(source));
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

    // Both sets are shared by the searches from every start, so a node finished in one is not
    // explored again and each pipe is followed at most once. Starting from each unvisited id also
    // covers parts of the graph that are not joined to the rest.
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

std::string UnknownMember::text() const {
    std::string list;
    for (const auto& name : known) list += (list.empty() ? "" : ", ") + name;
    return "Unknown member '" + member + "' of " + in + " ignored (known: " + list + ")";
}

std::vector<std::string> ValidationResult::warnings() const {
    std::vector<std::string> lines;
    for (const auto& unknown : unknownMembers) lines.push_back(unknown.text());
    // With 20 unknown members and the limit of 16, this adds "4 more unknown member(s) ignored"
    // after the 16 named ones.
    if (unknownNotNamed != 0) lines.push_back(std::to_string(unknownNotNamed) + " more unknown member(s) ignored");
    return lines;
}

namespace {

void noteUnknown(const json& object, const std::vector<std::string>& known, const std::string& in,
                 ValidationResult& result) {
    if (!object.is_object()) return;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
        // The limit covers the whole result, not one object: members of the pipeline itself take
        // places first, then those of nodes, then those of pipes.
        if (result.unknownMembers.size() == kMaxUnknownNamed) {
            ++result.unknownNotNamed;
        } else {
            result.unknownMembers.push_back({quoted(it.key()), in, known});
        }
    }
}

// The members nothing reads, at every level; any shape is looked at as far as it goes.
void noteUnknownMembers(const json& config, ValidationResult& result) {
    // These lists must keep in step with the members the checks read: a new member left out here
    // would be reported as ignored although it is used. What lies inside a node's "config" is not
    // looked at.
    static const std::vector<std::string> kPipeline = {"nodes", "pipes", "logLevel", "inboxCapacity"};
    static const std::vector<std::string> kNode = {"id", "module_path", "config", "inboxCapacity"};
    static const std::vector<std::string> kPipe = {"source", "destination"};
    if (!config.is_object()) return;
    noteUnknown(config, kPipeline, "the pipeline", result);
    for (const char* list : {"nodes", "pipes"}) {
        const auto entries = config.find(list);
        if (entries == config.end() || !entries->is_array()) continue;
        const bool nodes = list[0] == 'n';
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const json& entry = (*entries)[i];
            std::string in = std::string(nodes ? "node" : "pipe") + " at index " + std::to_string(i);
            if (nodes && entry.is_object()) {
                const auto id = entry.find("id");
                if (id != entry.end() && id->is_string()) in = "node '" + quoted(id->get<std::string>()) + "'";
            }
            noteUnknown(entry, nodes ? kNode : kPipe, in, result);
        }
    }
}

ValidationResult checkPipeline(const json& config, const ValidationOptions& options) {
    const std::string type = "pipeline_validation_error";
    if (!config.is_object() || !config.contains("nodes") || !config["nodes"].is_array()) {
        return failure("Pipeline missing or invalid 'nodes' array", type);
    }
    if (!config.contains("pipes") || !config["pipes"].is_array()) {
        return failure("Pipeline missing or invalid 'pipes' array", type);
    }
    // Counted before the node loop, so an oversized list is refused without touching any module
    // file.
    if (config["nodes"].size() > kMaxPipelineNodes) {
        return failure("Pipeline has too many nodes", type,
                       "The pipeline has " + std::to_string(config["nodes"].size()) + " nodes (at most " +
                           std::to_string(kMaxPipelineNodes) + ")");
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
        // insert reports false for an id already present: for nodes a, b, a the third one fails.
        // The finished set then serves validatePipe, which is why the pipes wait until this loop
        // is done.
        if (!ids.insert(id).second) {
            return failure("Duplicate node ID found", type, "Node ID '" + quoted(id) + "' is used multiple times");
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

}  // namespace

ValidationResult validatePipeline(const json& config, const ValidationOptions& options) {
    ValidationResult result = checkPipeline(config, options);
    // Adds to the result whatever its outcome and leaves valid alone. A misspelt "nodes" thus
    // shows up as an unknown member beside the failure about the missing array.
    noteUnknownMembers(config, result);
    return result;
}

}  // namespace wek::services::executor

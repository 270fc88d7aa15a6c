#pragma once

// A misspelled setting would otherwise fall back to its default without a word: every plug-in
// names the settings it reads, and its create warns once about each member it does not know.

#include "core/nodes/node.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace wek::nodes {

inline constexpr const char* kUnknownSetting = "Unknown setting ignored";
// A signal this node does not act on; the reply may still be a success.
inline constexpr const char* kUnknownSignal = "Unknown signal ignored";
// A member of a signal's arguments this node does not read.
inline constexpr const char* kUnknownSignalArgument = "Unknown signal argument";

// Logs WARNING `message` for each member of `settings` (when it is an object) whose name is not in
// `known`, with the context {"key": the name, "known": the known names} plus the members of `where`.
// A configuration comes from a client: one call names at most 16 keys, each cut to 128 bytes,
// and gives the count of the others in one more WARNING ({"notNamed": count}).
void warnUnknownSettings(Node& node, const nlohmann::json& settings, const std::vector<std::string>& known,
                         const std::string& message = kUnknownSetting,
                         const nlohmann::json& where = nlohmann::json::object());

// The same for a configuration whose member `entriesKey` is an array of objects: the configuration's
// own members against `known`, then each entry's against `entryKnown`, naming the entry's index
// under `indexKey`.
void warnUnknownSettings(Node& node, const nlohmann::json& settings, const std::vector<std::string>& known,
                         const std::string& entriesKey, const std::vector<std::string>& entryKnown,
                         const std::string& indexKey, const std::string& message);

// The signals the system's nodes act on. A signal without a node id reaches every node, so a
// node stays quiet about these even when it acts on none of them.
const std::vector<std::string>& signalNames();

// WARNING kUnknownSignal with {"signal": the name (cut as a key is), "known": signalNames()}
// when no node of the system acts on the signal (a misspelling such as "RECORD_STRAT").
void warnUnknownSignal(Node& node, const std::string& signal);

// WARNING kUnknownSignalArgument for each member of `args` not in `known`, with {"signal", "key", "known"}.
void warnUnknownSignalArguments(Node& node, const std::string& signal, const nlohmann::json& args,
                                const std::vector<std::string>& known);

}  // namespace wek::nodes

#pragma once

// A misspelled setting would otherwise fall back to its default without a word: every plug-in
// names the settings it reads, and its create warns once about each member it does not know.

#include "core/nodes/node.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace wek::nodes {

inline constexpr const char* kUnknownSetting = "Unknown setting ignored";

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

}  // namespace wek::nodes

#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace wek {

// Wire text of every client and log message: compact, keys sorted, UTF-8 unescaped.
// Bytes that are not valid UTF-8 (only a stub can supply them) become U+FFFD instead of
// failing the whole message.
std::string toMessageText(const nlohmann::json& message);

// Appends a string value as toMessageText writes it, without making a JSON value of the
// plain ones (printable ASCII without quote or backslash).
void appendStringText(std::string& out, const std::string& value);

// The entries of a map keyed by strings, in the ascending key order of toMessageText's objects,
// for writing one member by member.
template <class Map>
std::vector<const typename Map::value_type*> entriesByKey(const Map& map) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
}

// True when the text is a JSON object or array written exactly as toMessageText writes the value
// it holds, so it can be copied into a message without being parsed and written again. False
// also for some such texts: floating-point numbers, escapes other than the short ones, bytes
// outside printable ASCII, keys that need escaping, and nesting deeper than the parser accepts.
bool isMessageText(std::string_view text);

}  // namespace wek

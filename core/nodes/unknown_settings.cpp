/*
 * Reports names that a client's configuration or signal uses and the node does not read. Both
 * warnUnknownSettings overloads run warnObject over one object after another with a shared pair of
 * counters, then warnRest turns the overflow into a single closing entry. Signals take the same
 * route: the name is looked up in signalNames(), and a signal's arguments are checked as if they
 * were settings. Nothing here rejects input; the only effect is log entries.
 */
#include "core/nodes/unknown_settings.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace wek::nodes {

namespace {

// A configuration comes from a client: its unknown keys get this many lines, each naming at most
// kKeyBytes of the key, and one line with the count of the rest.
constexpr std::size_t kMaxNamed = 16;
constexpr std::size_t kKeyBytes = 128;

// The cut falls on a character boundary, so the logged text does not end in half a character. If a
// three-byte character fills bytes 127 to 129 of a 200-byte key, key[128] is a continuation byte,
// `end` steps back to 127, and the result is the first 127 bytes plus "... (200 bytes)". The
// suffix comes on top of the limit.
std::string shown(const std::string& key) {
    if (key.size() <= kKeyBytes) return key;
    std::size_t end = kKeyBytes;
    while (end > 0 && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) --end;  // whole UTF-8 characters
    return key.substr(0, end) + "... (" + std::to_string(key.size()) + " bytes)";
}

// Warns about the unknown keys of one object while `named` is below the limit; counts the rest.
void warnObject(Node& node, const nlohmann::json& settings, const std::vector<std::string>& known,
                const std::string& message, const nlohmann::json& where, std::size_t& named, std::size_t& rest) {
    if (!settings.is_object()) return;
    // nlohmann::json iterates an object in key order, so the keys that get named are the first by
    // name, not by their place in the client's text.
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
        if (named == kMaxNamed) {
            ++rest;
            continue;
        }
        ++named;
        // Starts from a copy of `where`, so "key" and "known" replace members of the same name in
        // it.
        nlohmann::json context = where.is_object() ? where : nlohmann::json::object();
        context["key"] = shown(it.key());
        context["known"] = known;
        node.log(executor::LogLevel::WARNING, message, context);
    }
}

void warnRest(Node& node, const std::string& message, std::size_t rest) {
    if (rest > 0) node.log(executor::LogLevel::WARNING, message, {{"notNamed", static_cast<int64_t>(rest)}});
}

}  // namespace

void warnUnknownSettings(Node& node, const nlohmann::json& settings, const std::vector<std::string>& known,
                         const std::string& message, const nlohmann::json& where) {
    std::size_t named = 0, rest = 0;
    warnObject(node, settings, known, message, where, named, rest);
    warnRest(node, message, rest);
}

void warnUnknownSettings(Node& node, const nlohmann::json& settings, const std::vector<std::string>& known,
                         const std::string& entriesKey, const std::vector<std::string>& entryKnown,
                         const std::string& indexKey, const std::string& message) {
    // One pair of counters serves the configuration and all its entries: 10 unknown members at the
    // top and 9 in the entries give 16 named lines and a rest of 3.
    std::size_t named = 0, rest = 0;
    warnObject(node, settings, known, message, nlohmann::json::object(), named, rest);
    const auto entries = settings.is_object() ? settings.find(entriesKey) : settings.end();
    if (settings.is_object() && entries != settings.end() && entries->is_array()) {
        int64_t index = 0;
        for (const auto& entry : *entries) {
            // The index advances for entries that are not objects too, so it stays the position in
            // the client's array.
            warnObject(node, entry, entryKnown, message, {{indexKey, index++}}, named, rest);
        }
    }
    warnRest(node, message, rest);
}

const std::vector<std::string>& signalNames() {
    static const std::vector<std::string> names = {"RECORD_START", "RECORD_STOP", "START", "STOP",
                                                   "PLAY",         "PAUSE",       "SEEK",  "SET_SPEED"};
    return names;
}

void warnUnknownSignal(Node& node, const std::string& signal) {
    const auto& known = signalNames();
    if (std::find(known.begin(), known.end(), signal) != known.end()) return;
    node.log(executor::LogLevel::WARNING, kUnknownSignal, {{"signal", shown(signal)}, {"known", known}});
}

void warnUnknownSignalArguments(Node& node, const std::string& signal, const nlohmann::json& args,
                                const std::vector<std::string>& known) {
    warnUnknownSettings(node, args, known, kUnknownSignalArgument, {{"signal", shown(signal)}});
}

}  // namespace wek::nodes

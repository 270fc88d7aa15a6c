/*
 * Checks a parsed script line against a table of commands and their members before the harness
 * acts on it. scriptFault finds the command's row, passes each listed member that is present to
 * misfit, and returns the first fault as text, or an empty string when there is none. Members that
 * the table does not list are not reported, so a misspelt optional one passes and its default
 * applies.
 */
#include "tools/node_harness/script_check.hpp"

#include "core/nodes/packet_json.hpp"

#include <exception>
#include <map>
#include <vector>

namespace wek::tools {

namespace {

using nlohmann::json;

enum class Kind { Text, Count, Integer, Boolean, Packet, Identities };

struct Member {
    const char* name;
    Kind kind;
    bool required;
};

// The members the harness itself reads, per command; others ("config", "args") go to the node as
// they are.
const std::map<std::string, std::vector<Member>>& commands() {
    // Built once, on the first call. A member the harness starts to read needs an entry here, or a
    // wrong kind shows up only as an exception while the command runs.
    static const std::map<std::string, std::vector<Member>> table = {
        {"create",
         {{"module", Kind::Text, true},
          {"identities", Kind::Identities, false},
          {"timeBaseUs", Kind::Integer, false},
          {"logCallback", Kind::Boolean, false},
          {"produceCallback", Kind::Boolean, false},
          {"throwOnProduce", Kind::Boolean, false}}},
        {"start", {}},
        {"stop", {}},
        {"shutdown", {}},
        {"destroy", {}},
        {"destroyNull", {}},
        {"data", {{"packet", Kind::Packet, true}, {"count", Kind::Count, false}}},
        {"signal", {{"name", Kind::Text, true}}},
        {"sleep", {{"ms", Kind::Count, true}}},
        {"parallel", {{"packet", Kind::Packet, true}, {"threads", Kind::Count, false}, {"count", Kind::Count, false}}},
        {"wait", {{"packets", Kind::Count, true}, {"timeoutMs", Kind::Count, false}}},
        {"waitLog", {{"message", Kind::Text, true}, {"count", Kind::Count, false}, {"timeoutMs", Kind::Count, false}}},
    };
    return table;
}

// What the value should be, or empty when it fits.
std::string misfit(const json& value, Kind kind) {
    switch (kind) {
        case Kind::Text:
            return value.is_string() ? "" : "must be a text";
        case Kind::Count:
            // The parser stores whole numbers without a minus sign as unsigned, so 5 fits while -5
            // and 5.0 do not.
            return value.is_number_unsigned() ? "" : "must be a whole number of 0 or more";
        case Kind::Integer:
            return value.is_number_integer() ? "" : "must be a whole number";
        case Kind::Boolean:
            return value.is_boolean() ? "" : "must be true or false";
        case Kind::Identities: {
            bool four = value.is_array() && value.size() == 4;
            // The flag is already false for anything but an array of four; the loop can only clear
            // it, never set it.
            for (const auto& item : value) four = four && item.is_string();
            return four ? "" : "must be an array of four texts";
        }
        case Kind::Packet:
            // Runs the same conversion as the data and parallel commands and drops the result, so
            // a packet that cannot be converted ends the script here, before the node sees it.
            try {
                (void)nodes::packetFromJson(value);
                return "";
            } catch (const std::exception& e) {
                return std::string("is not a packet: ") + e.what();
            }
    }
    return "";
}

std::string shortened(const std::string& text) {
    constexpr std::size_t kMost = 60;
    // Counts bytes: 60 stay whole, 61 become the first 60 and "...". A cut inside a UTF-8
    // character is tolerated because emitLine replaces invalid bytes.
    return text.size() <= kMost ? text : text.substr(0, kMost) + "...";
}

}  // namespace

std::string scriptFault(const json& command, const std::string& text) {
    // A line that is no JSON arrives discarded, which is no object, so the first test catches it
    // and the indexing is not reached.
    if (!command.is_object() || !command.contains("cmd") || !command["cmd"].is_string()) {
        return "invalid script line (a JSON object with a text \"cmd\" expected): " + text;
    }
    const std::string cmd = command["cmd"].get<std::string>();
    const auto found = commands().find(cmd);
    if (found == commands().end()) return "unknown command \"" + cmd + "\"";
    for (const Member& member : found->second) {
        const auto it = command.find(member.name);
        if (it == command.end()) {
            if (member.required) return cmd + ": \"" + member.name + "\" is missing";
            continue;
        }
        std::string wrong = misfit(*it, member.kind);
        if (wrong.empty()) continue;
        // A packet's fault already carries the converter's reason, so its value is not repeated.
        // For a sleep with "ms" -5 the result is: sleep: "ms" must be a whole number of 0 or more,
        // not -5.
        if (member.kind != Kind::Packet) wrong += ", not " + shortened(it->dump());
        return cmd + ": \"" + member.name + "\" " + wrong;
    }
    return "";
}

}  // namespace wek::tools

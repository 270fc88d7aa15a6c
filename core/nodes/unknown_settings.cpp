#include "core/nodes/unknown_settings.hpp"

#include <algorithm>
#include <cstdint>

namespace wek::nodes {

void warnUnknownSettings(Node& node, const nlohmann::json& settings, const std::vector<std::string>& known,
                         const std::string& message, const nlohmann::json& where) {
    if (!settings.is_object()) return;
    for (auto it = settings.begin(); it != settings.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) != known.end()) continue;
        nlohmann::json context = where.is_object() ? where : nlohmann::json::object();
        context["key"] = it.key();
        context["known"] = known;
        node.log(executor::LogLevel::WARNING, message, context);
    }
}

void warnUnknownSettings(Node& node, const nlohmann::json& settings, const std::vector<std::string>& known,
                         const std::string& entriesKey, const std::vector<std::string>& entryKnown,
                         const std::string& indexKey, const std::string& message) {
    warnUnknownSettings(node, settings, known, message);
    if (!settings.is_object()) return;
    const auto entries = settings.find(entriesKey);
    if (entries == settings.end() || !entries->is_array()) return;
    int64_t index = 0;
    for (const auto& entry : *entries) {
        warnUnknownSettings(node, entry, entryKnown, message, {{indexKey, index++}});
    }
}

}  // namespace wek::nodes

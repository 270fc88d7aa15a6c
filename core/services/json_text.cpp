/*
 * Writes JSON text leniently but parses it strictly, holding no state.
 */
#include "core/services/json_text.hpp"

#include "core/utils/json_limits.hpp"

namespace wek::services {

// Indent -1 gives one line, leaving the fill character unused.
std::string toCompactText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseStrict(const std::string& text) { return wek::utils::parseJsonLimited(text); }

}  // namespace wek::services

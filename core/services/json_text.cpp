#include "core/services/json_text.hpp"

namespace wek::services {

std::string toCompactText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseStrict(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

}  // namespace wek::services

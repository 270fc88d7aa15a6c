#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wek::services {

// Compact text with sorted keys and raw UTF-8; invalid UTF-8 is replaced (U+FFFD) rather
// than thrown, so a reply can always be sent.
std::string toCompactText(const nlohmann::json& value);

// Strict parse: no comments, no trailing text, valid UTF-8 only, nesting at most
// wek::utils::kMaxJsonDepth deep. Throws the JSON parse error.
nlohmann::json parseStrict(const std::string& text);

}  // namespace wek::services

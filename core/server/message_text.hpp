#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wek {

// Wire text of every client and log message: compact, keys sorted, UTF-8 unescaped.
// Bytes that are not valid UTF-8 (only a stub can supply them) become U+FFFD instead of
// failing the whole message.
std::string toMessageText(const nlohmann::json& message);

}  // namespace wek

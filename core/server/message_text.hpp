#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wek {

// Wire text of every client and log message: compact, keys sorted, UTF-8 unescaped.
// Bytes that are not valid UTF-8 (only a stub can supply them) become U+FFFD instead of
// failing the whole message.
std::string toMessageText(const nlohmann::json& message);

// Appends a string value as toMessageText writes it, without making a JSON value of the
// plain ones (printable ASCII without quote or backslash).
void appendStringText(std::string& out, const std::string& value);

}  // namespace wek

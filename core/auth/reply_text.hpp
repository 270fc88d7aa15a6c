#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace wek::auth {

// What may be said in a log line, a push or an error about a reply from the sign-in services.

// The longest piece of a reply body that goes into a log line or a failure text.
inline constexpr std::size_t kMaxReplyExcerpt = 512;

// The first bytes of body, at most limit (and never more than kMaxReplyExcerpt).
std::string replyExcerpt(const std::string& body, std::size_t limit = kMaxReplyExcerpt);

// Why a reply of size bytes could not be read as the JSON expected, without any of its text
// (the parser's own messages quote it): "reply of N bytes is not valid JSON (parse error at
// byte P)"; a type error's message, which names types only (at most 200 bytes); else "reply
// of N bytes is not the JSON expected (JSON error ID)".
std::string jsonFailure(const nlohmann::json::exception& e, std::size_t size);

}  // namespace wek::auth

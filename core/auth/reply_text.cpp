#include "core/auth/reply_text.hpp"

#include <algorithm>

namespace wek::auth {

std::string replyExcerpt(const std::string& body, std::size_t limit) {
    return body.substr(0, std::min(limit, kMaxReplyExcerpt));
}

std::string jsonFailure(const nlohmann::json::exception& e, std::size_t size) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        // The bounded reader gives a number beyond a double as a parse error at no byte.
        if (parse->byte == 0) {
            return "reply of " + std::to_string(size) + " bytes is not the JSON expected (a number out of range)";
        }
        return "reply of " + std::to_string(size) + " bytes is not valid JSON (parse error at byte " +
               std::to_string(parse->byte) + ")";
    }
    // A type error names types only; every other message may quote the reply (an out-of-range
    // number is quoted whole), so only its number is told.
    if (dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr) return replyExcerpt(e.what(), 200);
    return "reply of " + std::to_string(size) + " bytes is not the JSON expected (JSON error " + std::to_string(e.id) +
           ")";
}

}  // namespace wek::auth

#include "core/server/message_text.hpp"

namespace wek {

std::string toMessageText(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendStringText(std::string& out, const std::string& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            out += toMessageText(value);
            return;
        }
    }
    out += '"';
    out += value;
    out += '"';
}

}  // namespace wek

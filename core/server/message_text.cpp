#include "core/server/message_text.hpp"

namespace wek {

std::string toMessageText(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace wek

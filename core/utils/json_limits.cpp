#include "core/utils/json_limits.hpp"

#include <string>

namespace wek::utils {

namespace {

// Bracket depth outside strings; malformed text is left to the parser to report.
void checkDepth(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                if (++depth > kMaxJsonDepth) {
                    throw nlohmann::json::parse_error::create(
                        101, i + 1,
                        "JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                        nullptr);
                }
                break;
            case '}':
            case ']':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
}

}  // namespace

nlohmann::json parseJsonLimited(std::string_view text) {
    checkDepth(text);
    return nlohmann::json::parse(text.begin(), text.end());
}

}  // namespace wek::utils

#include "core/utils/json_limits.hpp"

#include <string>

namespace wek::utils {

namespace {

// Where the bracket depth outside strings first passes the limit (0: nowhere); malformed text is
// left to the parser to report.
std::size_t tooDeepAt(std::string_view text) {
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
                if (++depth > kMaxJsonDepth) return i + 1;
                break;
            case '}':
            case ']':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return 0;
}

}  // namespace

nlohmann::json parseJsonLimited(std::string_view text) {
    if (const std::size_t at = tooDeepAt(text); at != 0) {
        throw nlohmann::json::parse_error::create(
            101, at, "JSON nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error&) {
        throw;
    } catch (const nlohmann::json::exception& e) {
        // A number beyond a double (1e400) comes as out_of_range; callers handle one type.
        // Its text without the library's "[json.exception.out_of_range.406] " prefix.
        std::string_view what = e.what();
        if (const auto end = what.find("] "); what.rfind("[json.exception.", 0) == 0 && end != what.npos) {
            what.remove_prefix(end + 2);
        }
        throw nlohmann::json::parse_error::create(101, 0, std::string(what), nullptr);
    }
}

nlohmann::json parseJsonLimitedOrDiscarded(std::string_view text) {
    if (tooDeepAt(text) != 0) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace wek::utils

/*
 * Makes outside text fit one log line: boundedLogLine cuts an overlong text through logExcerpt,
 * then looks for control bytes and builds an escaped copy only when it finds one.
 */
#include "core/utils/log_excerpt.hpp"

namespace wek::utils {

std::string logExcerpt(std::string_view text, std::size_t limit) {
    // Past this return limit is below the size, so text[cut] is in range.
    if (text.size() <= limit) return std::string(text);
    // With limit 4 and a two-byte character at bytes 3 and 4, text[4] is a continuation byte, so
    // cut drops to 3.
    std::size_t cut = limit;
    // Back to the start of a character: continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "... (";
    out += std::to_string(text.size());
    out += " bytes)";
    return out;
}

namespace {

bool isLogControl(unsigned char c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

std::string boundedLogLine(std::string text) {
    // Cutting first means an escape is never split.
    if (text.size() > kLogLineBytes) text = logExcerpt(text, kLogLineBytes);
    return hasLogControl(text) ? escapeLogControl(text) : text;
}

bool hasLogControl(std::string_view text) noexcept {
    for (const char c : text) {
        if (isLogControl(static_cast<unsigned char>(c))) return true;
    }
    return false;
}

std::string escapeLogControl(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!isLogControl(c)) {
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

}  // namespace wek::utils

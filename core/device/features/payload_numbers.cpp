#include "core/device/features/payload_numbers.hpp"

#include <cctype>
#include <clocale>
#include <cstdlib>

#include "core/utils/log_excerpt.hpp"

namespace wek::device::stubs::kadrel::features {

namespace {

constexpr std::size_t kShownBytes = 64;

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Skips a run of digits; true when there was at least one.
bool digits(const std::string& text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    return at > start;
}

}  // namespace

std::optional<double> plainDecimal(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') ++at;
    if (!digits(text, at)) return std::nullopt;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits(text, at)) return std::nullopt;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!digits(text, at)) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    // The grammar above is the C locale's; strtod reads it the same way in any locale that
    // uses "." (the server never changes its locale).
    return std::strtod(text.c_str(), nullptr);
}

std::string shownAsWritten(const std::string& text) {
    std::string shown = text;
    const auto dot = shown.find('.');
    if (dot != std::string::npos && plainDecimal(shown) && shown.find_first_of("eE") == std::string::npos) {
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
    }
    return wek::utils::logExcerpt(shown, kShownBytes);
}

}  // namespace wek::device::stubs::kadrel::features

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

namespace {

// "-"? digits ("." digits)? at the start; the end of it, or npos when the text does not start so.
std::size_t fixedPart(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') ++at;
    if (!digits(text, at)) return std::string::npos;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits(text, at)) return std::string::npos;
    }
    return at;
}

// The grammar is the C locale's; strtod reads it the same way in any locale that uses "."
// (the server never changes its locale).
double read(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

std::optional<double> plainDecimal(const std::string& text) {
    std::size_t at = fixedPart(text);
    if (at == std::string::npos) return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!digits(text, at)) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    return read(text);
}

std::optional<double> fixedDecimal(const std::string& text) {
    if (fixedPart(text) != text.size()) return std::nullopt;
    return read(text);
}

std::string numberAsWritten(const std::string& text) {
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || fixedPart(text) != text.size()) return text;
    std::size_t end = text.size();
    while (text[end - 1] == '0') --end;
    if (end == dot + 1) end = dot;
    return text.substr(0, end);
}

std::string shownAsWritten(const std::string& text) {
    return wek::utils::logExcerpt(numberAsWritten(text), kShownBytes);
}

}  // namespace wek::device::stubs::kadrel::features

#pragma once

#include <optional>
#include <string>

namespace wek::device::stubs::kadrel::features {

// Numbers of a request's payload. The server flattens a JSON number to fixed notation with six
// decimals (300 arrives as "300.000000"); a JSON string arrives as written.

// A plain decimal number, the whole text: an optional "-", digits, an optional fraction and an
// optional exponent. Nothing for anything else (" 5", "5 ", "0x10", "3abc", "", "inf", "true").
std::optional<double> plainDecimal(const std::string& text);

// A decimal number in fixed notation, the whole text: an optional "-", digits and an optional
// fraction (the form the server flattens a JSON number to). Nothing for anything else,
// exponents included.
std::optional<double> fixedDecimal(const std::string& text);

// The text as the user wrote the number: the zeros that end a fixed-notation fraction, and a
// fraction of zeros, go ("300.000000" gives "300", "-2.500000" gives "-2.5"); any other text
// unchanged.
std::string numberAsWritten(const std::string& text);

// numberAsWritten, bounded for a reply or a log line.
std::string shownAsWritten(const std::string& text);

}  // namespace wek::device::stubs::kadrel::features

#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace wek::device::stubs::kadrel::features {

// Decimal text to an unsigned number as the standard conversion reads it (leading blanks and
// a sign accepted, trailing text ignored). Throws std::invalid_argument when no number starts
// the text and std::out_of_range beyond 64 bits; both name the key and the text.
std::uint64_t parseUnsignedParameter(const std::string& key, const std::string& text);

// A whole decimal number from lowest to highest, as a client sends it: the digits alone, or
// with a fraction of zeros (a JSON number reaches a stream feature as "7.000000"). Throws
// std::invalid_argument naming the key for anything else, showing numbers as the client
// wrote them: "port is not a number: 'x'", "port must be a whole number, got 1.5",
// "port is out of range: 70000 (1-65535)".
std::uint64_t parseStreamNumber(const std::string& key, const std::string& text, std::uint64_t lowest,
                                std::uint64_t highest);

// A stream id: a whole number that fits 32 bits.
std::uint32_t parseStreamId(const std::string& text);

// An outside text as a reply or log line shows it: at most 64 bytes, then its length.
std::string shownText(const std::string& text);

// A stream's source id: its configuration's "stream_type", empty when it has none.
std::string streamSourceOf(const nlohmann::json& config);

}  // namespace wek::device::stubs::kadrel::features

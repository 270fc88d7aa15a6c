#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace wek::device::stubs::kadrel::features {

// Decimal text to an unsigned number as the standard conversion reads it (leading blanks and
// a sign accepted, trailing text ignored). Throws std::invalid_argument when no number starts
// the text and std::out_of_range beyond 64 bits; both name the key and the text.
std::uint64_t parseUnsignedParameter(const std::string& key, const std::string& text);

// A stream's source id: its configuration's "stream_type", empty when it has none.
std::string streamSourceOf(const nlohmann::json& config);

}  // namespace wek::device::stubs::kadrel::features

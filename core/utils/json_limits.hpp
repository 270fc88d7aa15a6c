#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wek::utils {

// Deepest object/array nesting accepted from outside. Real messages nest a handful of
// levels; the cap keeps the recursive dump, copy and compare of a parsed value far from
// the end of a default thread stack (100,000 levels overflow it).
inline constexpr std::size_t kMaxJsonDepth = 512;

// nlohmann::json::parse for text from outside: refuses nesting deeper than kMaxJsonDepth
// before a value is built. Every failure, the depth one and a number too large for a double
// included, is thrown as nlohmann::json::parse_error; the depth one reads "JSON nesting deeper
// than 512 levels".
nlohmann::json parseJsonLimited(std::string_view text);

// As parseJsonLimited, but any failure gives a discarded value (is_discarded()) instead of an
// exception, for text that may fail with every call.
nlohmann::json parseJsonLimitedOrDiscarded(std::string_view text);

}  // namespace wek::utils

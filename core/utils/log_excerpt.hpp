#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wek::utils {

// How much of an outside text (a device frame, a value) a log line shows.
constexpr std::size_t kLogExcerptBytes = 512;

// The text itself when it is at most limit bytes; else its first bytes up to limit (never
// cutting a UTF-8 character) followed by "... (N bytes)", N the whole length.
std::string logExcerpt(std::string_view text, std::size_t limit = kLogExcerptBytes);

}  // namespace wek::utils

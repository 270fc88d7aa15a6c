#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wek::utils {

// How much of an outside text (a device frame, a value) a log line shows.
constexpr std::size_t kLogExcerptBytes = 512;
// The longest log line before escaping: whatever a line quotes, a longer one is cut as
// logExcerpt cuts (escaping can make it at most four times as long).
constexpr std::size_t kLogLineBytes = 16384;

// The text itself when it is at most limit bytes; else its first bytes up to limit (never
// cutting a UTF-8 character) followed by "... (N bytes)", N the whole length.
std::string logExcerpt(std::string_view text, std::size_t limit = kLogExcerptBytes);

// True when text holds a control character that could break or forge a log line (any byte
// below 0x20 but tab, and 0x7f).
bool hasLogControl(std::string_view text) noexcept;
// text with each such byte written as "\n", "\r" or "\xHH" (a backslash itself stays as it
// is), so one log call always gives one line whatever outside text it holds.
std::string escapeLogControl(std::string_view text);
// A formatted line as the log writes it: cut to kLogLineBytes, then escaped.
std::string boundedLogLine(std::string text);

}  // namespace wek::utils

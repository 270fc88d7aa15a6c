#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace wek::utils {

// Printable form of a ZeroMQ routing id for log lines: printable ids under 32 bytes
// as they are, anything else as "0x" + lower-case hex, "(empty)" for none.
std::string formatClientId(const std::string& id);

// A client's name in replies that list clients: the same for one client while the process
// runs, unrelated to its routing id for anyone without the process's random key (a routing id
// ZeroMQ generated would otherwise tell the next one, which a client could take).
std::string opaqueClientKey(const std::string& id);

// That text for a log argument: made only when the line is written.
struct ClientIdText {
    const std::string& id;
};
inline ClientIdText clientIdText(const std::string& id) { return {id}; }

}  // namespace wek::utils

template <>
struct fmt::formatter<wek::utils::ClientIdText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const wek::utils::ClientIdText& value, FormatContext& ctx) const {
        const std::string text = wek::utils::formatClientId(value.id);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};

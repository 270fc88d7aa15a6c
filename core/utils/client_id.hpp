#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace wek::utils {

// Printable form of a ZeroMQ routing id: printable ids under 32 bytes as they are, anything else
// as "0x" + lower-case hex, "(empty)" for none. Not for log lines: those name clients by
// clientLogKey.
std::string formatClientId(const std::string& id);

// A client's name in replies that list clients: the same for one client while the process
// runs, unrelated to its routing id for anyone without the process's random key (a routing id
// ZeroMQ generated would otherwise tell the next one, which a client could take).
std::string opaqueClientKey(const std::string& id);

// A client's name for a log argument: its opaque key, never its routing id (a routing id ZeroMQ
// generated tells the next one, which a local process could then take). Made only when the line
// is written.
struct ClientLogKey {
    const std::string& id;
};
inline ClientLogKey clientLogKey(const std::string& id) { return {id}; }

}  // namespace wek::utils

template <>
struct fmt::formatter<wek::utils::ClientLogKey> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const wek::utils::ClientLogKey& value, FormatContext& ctx) const {
        const std::string text = wek::utils::opaqueClientKey(value.id);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};

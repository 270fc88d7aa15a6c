#pragma once

#include "core/utils/client_id.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace wek {

// A client's name for a log argument: its opaque key, never its routing id (a routing id ZeroMQ
// generated tells the next one, which a local process could then take). Made only when the line
// is written.
struct ClientLogKey {
    const std::string& id;
};
inline ClientLogKey clientLogKey(const std::string& id) { return {id}; }

}  // namespace wek

template <>
struct fmt::formatter<wek::ClientLogKey> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const wek::ClientLogKey& value, FormatContext& ctx) const {
        const std::string text = wek::utils::opaqueClientKey(value.id);
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};

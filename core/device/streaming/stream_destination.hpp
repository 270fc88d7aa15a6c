#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wek::device::stubs::kadrel::features {

// Where the headset sends a stream, and so where its receiver listens or connects.
struct StreamDestination {
    std::string host;
    std::uint16_t port = 0;

    // {"host", "port"}, as the headset is told it.
    nlohmann::json toJson() const;
};

// A stream configuration's "destination" (its top level when "destination" is no object); a
// member it lacks keeps the fallback's value.
StreamDestination destinationOf(const nlohmann::json& config, StreamDestination fallback = {});

// The host of a device URL: after the first "://" up to the next "/" or ":"; empty without "://".
std::string deviceHostFromUrl(std::string_view url);
// This computer's IPv4 address on the route to a dotted IPv4 host (no datagram is sent);
// empty for a host name or on any failure.
std::string routeLocalAddress(const std::string& deviceHost);
// The first IPv4 interface address outside 127/8 and 169.254/16; empty when none.
std::string detectLocalLanIp();
// The headset cannot reach this computer's loopback: an empty, any-address or loopback
// destination becomes an address the headset can reach. Other hosts are kept.
std::string rewriteDestinationHost(const std::string& host, std::string_view deviceUrl);
// Why a requested destination host is refused, or nothing: only an empty, any-address or
// loopback host (rewritten) or an IPv4 address of this computer's interfaces is taken, since
// no receiver of ours listens anywhere else.
std::optional<std::string> destinationHostRefusal(const std::string& host);

}  // namespace wek::device::stubs::kadrel::features

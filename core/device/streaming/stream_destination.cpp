/*
 * Decides which IPv4 address of this computer a headset should send its stream to.
 * destinationHostRefusal vets the host a caller asked for, and rewriteDestinationHost then
 * replaces the ones that mean "this computer": first with the address on the route to the device,
 * then with the first usable interface address, and with neither it keeps the host as given.
 * destinationOf reads host and port back out of a stream configuration.
 */
#include "core/device/streaming/stream_destination.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/device/streaming/stream_params.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;

namespace {

std::string dotted(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

// The match is by exact text, so another spelling of a loopback address is not rewritten.
bool needsRewriting(const std::string& host) {
    return host.empty() || host == "0.0.0.0" || host == "127.0.0.1" || host == "localhost";
}

}  // namespace

std::string deviceHostFromUrl(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    const std::string_view rest = url.substr(scheme + 3);
    return std::string(rest.substr(0, rest.find_first_of("/:")));
}

std::string routeLocalAddress(const std::string& deviceHost) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(1);
    // inet_pton accepts only dotted numbers, so a host name ends here with an empty result and no
    // name lookup takes place.
    if (deviceHost.empty() || ::inet_pton(AF_INET, deviceHost.c_str(), &peer.sin_addr) != 1) return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return {};
    std::string result;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Connecting a datagram socket only picks the route; nothing goes on the wire.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
        // The system has filled in the source address it would use towards the device, which on a
        // computer with several networks is the one on the device's side.
        result = dotted(local.sin_addr);
    }
    ::close(fd);
    return result;
}

std::string detectLocalLanIp() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string result;
    for (const ifaddrs* it = list; it != nullptr && result.empty(); it = it->ifa_next) {
        // getifaddrs may list an interface with no address at all, so the null test must come
        // before the family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
        const std::uint32_t value = ntohl(address.s_addr);
        // In host byte order the first number of the address is in the top 8 bits, and 169.254 is
        // 0xA9FE in the top 16.
        if ((value >> 24) == 127 || (value >> 16) == 0xA9FE) continue;
        result = dotted(address);
    }
    ::freeifaddrs(list);
    return result;
}

std::optional<std::string> destinationHostRefusal(const std::string& host) {
    if (needsRewriting(host)) return std::nullopt;
    in_addr wanted{};
    // Printing the parsed address again and comparing admits only its one standard spelling; the
    // size test keeps out texts too long to be an address.
    if (host.size() < INET_ADDRSTRLEN && ::inet_pton(AF_INET, host.c_str(), &wanted) == 1 && dotted(wanted) == host) {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) == 0) {
            bool ours = false;
            for (const ifaddrs* it = list; it != nullptr && !ours; it = it->ifa_next) {
                if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
                // Both sides are in network byte order, so they compare without conversion.
                ours = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == wanted.s_addr;
            }
            ::freeifaddrs(list);
            if (ours) return std::nullopt;
        }
    }
    // An interface list that could not be read ends here too: a host that cannot be shown to be
    // ours is refused.
    return "host '" + shownText(host) + "'" +
           " is not an address of this computer: give an empty host, a loopback one or one of this computer's "
           "IPv4 addresses";
}

std::string rewriteDestinationHost(const std::string& host, std::string_view deviceUrl) {
    if (!needsRewriting(host)) return host;
    const std::string deviceHost = deviceHostFromUrl(deviceUrl);
    if (!deviceHost.empty()) {
        const std::string routed = routeLocalAddress(deviceHost);
        if (!routed.empty()) {
            logger::debug(
                "StreamFeature::handleAddStream - Caller host={} replaced with route-based local IP {} for device {} "
                "(multi-NIC safe)",
                host, routed, deviceHost);
            return routed;
        }
    }
    const std::string lan = detectLocalLanIp();
    // With no address to offer, the caller's host is returned unchanged, possibly empty.
    if (lan.empty()) return host;
    logger::info("StreamFeature::handleAddStream - Caller host={} replaced with detected LAN IP {} (device can't "
                 "reach loopback)",
                 host, lan);
    return lan;
}

nlohmann::json StreamDestination::toJson() const { return {{"host", host}, {"port", port}}; }

StreamDestination destinationOf(const nlohmann::json& config, StreamDestination fallback) {
    const auto destination = config.find("destination");
    // Both layouts are read by the same code below: a nested "destination" object, or host and
    // port at the top level.
    const nlohmann::json& place = destination != config.end() && destination->is_object() ? *destination : config;
    // A host that is not a JSON string makes get throw, so the caller has to expect an exception.
    if (const auto host = place.find("host"); host != place.end()) fallback.host = host->get<std::string>();
    if (const auto port = place.find("port"); port != place.end()) {
        fallback.port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    }
    return fallback;
}

}  // namespace wek::device::stubs::kadrel::features

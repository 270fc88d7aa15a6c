/*
 * Reads the stream receivers' settings from the environment and turns host names into the IPv4
 * addresses a receiver may accept. The sender list joins the addresses of the device URL's host
 * with those of the configured extra hosts, both looked up by the same resolver function. Names
 * are resolved on each call and nothing is cached, so a later call can give other addresses.
 */
#include "core/device/streaming/stream_settings.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "core/device/streaming/stream_destination.hpp"
#include "core/utils/config.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
namespace parse = wek::utils::config::parse;

StreamSettings StreamSettings::fromEnvironment() {
    StreamSettings s;
    s.senderFilter = parse::boolEnv(std::getenv("WEK_STREAM_SENDER_FILTER"), s.senderFilter);
    // Taken whole or refused in words (the default is kept).
    s.maxChunks = wek::utils::config::uint32Setting("WEK_STREAM_MAX_CHUNKS", s.maxChunks, 0, UINT32_MAX);
    s.maxMessageBytes = wek::utils::config::uint32Setting("WEK_STREAM_MAX_MESSAGE_BYTES", s.maxMessageBytes, 0, UINT32_MAX);
    s.udpReceiveBufferBytes = wek::utils::config::uint32Setting("WEK_STREAM_UDP_RECEIVE_BUFFER_BYTES",
                                                                s.udpReceiveBufferBytes, 0, UINT32_MAX);
    if (const char* list = std::getenv("WEK_STREAM_ALLOWED_SENDERS")) {
        std::stringstream in(list);
        std::string item;
        while (std::getline(in, item, ',')) {
            // For an item of blanks find_first_not_of gives npos, so everything is erased; the
            // next line then gets npos + 1 = 0 and has nothing left to erase. The list " a, ,b"
            // yields "a" and "b".
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            if (!item.empty()) s.extraSenders.push_back(item);
        }
    }
    return s;
}

std::vector<std::uint32_t> resolveIpv4(const std::string& host) {
    std::vector<std::uint32_t> out;
    in_addr dotted{};
    // Dotted text is taken directly, without a resolver lookup; s_addr is already in network byte
    // order.
    if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
        out.push_back(dotted.s_addr);
        return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from repeating each address per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
    for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
        const std::uint32_t a = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    ::freeaddrinfo(found);
    return out;
}

std::optional<std::vector<std::uint32_t>> allowedStreamSenders(const std::string& deviceUrl,
                                                               const StreamSettings& settings) {
    // nullopt means no filtering, which differs from an empty list: that one names no accepted
    // sender.
    if (!settings.senderFilter) return std::nullopt;
    std::vector<std::uint32_t> out = resolveIpv4(deviceHostFromUrl(deviceUrl));
    if (out.empty()) {
        logger::warn("Stream receivers: the headset's address of {} is unknown; only the allowed senders are accepted",
                     deviceUrl);
    }
    for (const std::string& host : settings.extraSenders) {
        const auto extra = resolveIpv4(host);
        if (extra.empty()) logger::warn("Stream receivers: allowed sender {} has no IPv4 address", host);
        // Duplicates are removed within one host only, so an extra sender equal to the headset
        // appears twice.
        out.insert(out.end(), extra.begin(), extra.end());
    }
    return out;
}

}  // namespace wek::device::stubs::kadrel::features

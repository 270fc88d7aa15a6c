#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wek::device::stubs::kadrel::features {

// Settings of the stream receivers, from the environment at the time a receiver is made.
struct StreamSettings {
    bool senderFilter = true;                            // WEK_STREAM_SENDER_FILTER: accept the headset only
    std::vector<std::string> extraSenders;               // WEK_STREAM_ALLOWED_SENDERS: comma-separated hosts
    std::uint32_t maxChunks = 4096;                      // WEK_STREAM_MAX_CHUNKS: per framed message
    std::uint32_t maxMessageBytes = 16u << 20;           // WEK_STREAM_MAX_MESSAGE_BYTES: per framed message
    std::uint32_t udpReceiveBufferBytes = 8u << 20;      // WEK_STREAM_UDP_RECEIVE_BUFFER_BYTES

    static StreamSettings fromEnvironment();
};

// IPv4 addresses (network byte order) of a host: dotted text, or a name resolved now.
std::vector<std::uint32_t> resolveIpv4(const std::string& host);
// The senders a UDP listener accepts: the device URL's host and the extra senders; nullopt
// (everyone) when the filter is off.
std::optional<std::vector<std::uint32_t>> allowedStreamSenders(const std::string& deviceUrl,
                                                               const StreamSettings& settings);

}  // namespace wek::device::stubs::kadrel::features

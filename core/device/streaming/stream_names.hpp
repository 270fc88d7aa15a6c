#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/device/tamrik_commands.hpp"

namespace wek::device::stubs::kadrel::features {

// The feature a stream belongs to; distinct from the stream kinds of the device protocol.
enum class StreamType : std::uint8_t { Eeg = 0, Impedance = 1, Unknown = 2 };

inline constexpr std::uint8_t kStreamOperationNone = 5;
inline constexpr std::uint8_t kProtocolNone = 3;

// Names are matched by their djb2 hash.
// "add_stream" 0, "update_stream" 1, "remove_stream" 2, "start_stream" 3, "stop_stream" 4, else 5.
std::uint8_t getStreamOperation(std::string_view operation);
StreamType parseStreamType(std::string_view featureName);
std::string getStreamTypeDisplayName(StreamType type);
// "exg" for eeg, "impedance" for impedance, nothing for any other feature.
std::optional<std::string> defaultStreamType(StreamType type);
// "tcp" 0, "udp" 1, "websocket" and "ws" 2, anything else 3.
std::uint8_t getProtocolType(std::string_view protocol);

// How a stream's data reaches this computer. One choice serves both the protocol the headset
// is told and the receiver that listens, so the two always agree.
enum class StreamReceiver : std::uint8_t { Udp, WebSocket, SecureWebSocket, Unsupported };

struct StreamTransport {
    StreamReceiver receiver = StreamReceiver::Udp;
    StreamProtocol wireProtocol = StreamProtocol::Udp;
};

// Absent or unknown: UDP. "ws"/"websocket": WebSocket; "wss": secure WebSocket (told
// "websocket"). "tcp": Unsupported, as nothing here receives it.
StreamTransport chooseStreamTransport(const std::optional<std::string_view>& protocol);

}  // namespace wek::device::stubs::kadrel::features

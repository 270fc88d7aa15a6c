/*
 * Turns the text names of stream operations, features and transports into small codes and enum
 * values by switching on the djb2 hash of the text. The functions keep no state, and unknown text
 * gives a default value instead of an error. chooseStreamTransport builds on getProtocolType and
 * turns its code into a receiver and wire protocol pair. A name added to a switch needs a hash of
 * its own there, because duplicate case values do not compile.
 */
#include "core/device/streaming/stream_names.hpp"

#include "core/device/name_hash.hpp"

namespace wek::device::stubs::kadrel::features {

std::uint8_t getStreamOperation(std::string_view operation) {
    switch (djb2(operation)) {
        case djb2("add_stream"):
            return 0;
        case djb2("update_stream"):
            return 1;
        case djb2("remove_stream"):
            return 2;
        case djb2("start_stream"):
            return 3;
        case djb2("stop_stream"):
            return 4;
        default:
            return kStreamOperationNone;
    }
}

StreamType parseStreamType(std::string_view featureName) {
    switch (djb2(featureName)) {
        case djb2("eeg"):
            return StreamType::Eeg;
        case djb2("impedance"):
            return StreamType::Impedance;
        default:
            return StreamType::Unknown;
    }
}

std::string getStreamTypeDisplayName(StreamType type) {
    switch (type) {
        case StreamType::Eeg:
            return "EEG streaming";
        case StreamType::Impedance:
            return "Impedance streaming";
        default:
            return "Streaming";
    }
}

std::optional<std::string> defaultStreamType(StreamType type) {
    switch (type) {
        case StreamType::Eeg:
            return "exg";
        case StreamType::Impedance:
            return "impedance";
        default:
            return std::nullopt;
    }
}

std::uint8_t getProtocolType(std::string_view protocol) {
    switch (djb2(protocol)) {
        case djb2("tcp"):
            return 0;
        case djb2("udp"):
            return 1;
        case djb2("websocket"):
        case djb2("ws"):
            return 2;
        default:
            return kProtocolNone;
    }
}

StreamTransport chooseStreamTransport(const std::optional<std::string_view>& protocol) {
    // Settled first, because dereferencing an empty optional below would be undefined.
    if (!protocol) return {StreamReceiver::Udp, StreamProtocol::Udp};
    switch (getProtocolType(*protocol)) {
        case 0:
            return {StreamReceiver::Unsupported, StreamProtocol::Tcp};
        case 2:
            return {StreamReceiver::WebSocket, StreamProtocol::WebSocket};
        case 1:
            return {StreamReceiver::Udp, StreamProtocol::Udp};
        default:
            // getProtocolType has no code for "wss", so it arrives here as 3 and must be tested
            // before the UDP fallback. "wss" ends as SecureWebSocket, while another unknown name
            // ends as Udp.
            if (djb2(*protocol) == djb2("wss")) return {StreamReceiver::SecureWebSocket, StreamProtocol::WebSocket};
            return {StreamReceiver::Udp, StreamProtocol::Udp};
    }
}

}  // namespace wek::device::stubs::kadrel::features

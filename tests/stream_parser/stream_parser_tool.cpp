// Decodes stream packets for the Python tests: one hex-encoded packet per input line, one JSON
// line out with what each form of the parser made of it ({"error": text} where it threw).
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device/streaming/stream_parser.hpp"
#include "wek_stream.pb.h"

using nlohmann::json;
using wek::device::stubs::kadrel::internal::parsers::StreamParser;

namespace {

// Takes two digits per byte, so "0aff" becomes 10 and 255. A single digit left at the end is
// ignored, and an empty line gives an empty packet.
std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Carries over only the listed members; the stream size and packet counts are not part of this
// form's output.
json protobufJson(const wek::stream::StreamData& d) {
    json frames = json::array();
    for (const auto& f : d.frames()) {
        json channels = json::array();
        for (const auto& c : f.channels()) {
            channels.push_back({{"channel_id", c.channel_id()}, {"adc_data", c.adc_data()},
                                {"has_error", c.has_error()}, {"error_info", c.error_info()}});
        }
        frames.push_back({{"frame_id", f.frame_id()}, {"channels", channels}});
    }
    return {{"stream_id", d.stream_id()}, {"frames", frames}};
}

// Turns a parser's runtime_error into an ordinary result, so one form that refuses the packet does
// not hide what the others made of it. Other exception types pass through.
template <typename F>
json attempt(F&& f) {
    try {
        return f();
    } catch (const std::runtime_error& e) {
        return {{"error", e.what()}};
    }
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::vector<std::uint8_t> bytes = fromHex(line);
        json out;
        out["records"] = attempt([&] {
            auto packet = StreamParser::parseStream(bytes);
            json j = StreamParser::toJson(packet);
            // toJson leaves out the prefix and the two channel parts, so they are added here by
            // index. This relies on toJson keeping frames and channels in the order of the packet.
            for (std::size_t f = 0; f < packet.frames.size(); ++f) {
                for (std::size_t c = 0; c < packet.frames[f].channels.size(); ++c) {
                    const auto& ch = packet.frames[f].channels[c];
                    j["frames"][f]["channels"][c]["record_prefix"] = ch.record_prefix;
                    j["frames"][f]["channels"][c]["channel_id_high"] = ch.channel_id_high;
                    j["frames"][f]["channels"][c]["channel_id_low"] = ch.channel_id_low;
                }
            }
            return j;
        });
        out["text"] = attempt([&] {
            StreamParser::JsonBuffer buffer;
            StreamParser::parseStreamToJson(bytes.data(), bytes.size(), buffer);
            // Passed on as a string and not parsed, so the reader can compare the exact text.
            return json(std::string(buffer.data(), buffer.size()));
        });
        out["protobuf"] = attempt([&] {
            wek::stream::StreamData data;
            StreamParser::parseStreamToProtobuf(bytes.data(), bytes.size(), data);
            return protobufJson(data);
        });
        // endl flushes after each packet, so a caller that waits for one answer before sending the
        // next line does not stall.
        std::cout << out.dump() << std::endl;
    }
    return 0;
}

// Fuzz entry of the stream packet parser: every form on the same bytes. Besides the
// sanitizers' checks, the record form, the text and the message must agree frame by frame and
// record by record, and the text form must be valid JSON.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/device/streaming/stream_parser.hpp"
#include "wek_stream.pb.h"

using wek::device::stubs::kadrel::internal::parsers::StreamParser;

// Disagreement between the forms ends in abort, which the fuzzer records as a crash. Only
// std::runtime_error counts as a proper refusal of the input; any other exception leaves this
// function and stops the run too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wek::device::stubs::kadrel::internal::parsers::StreamPacket records;
    bool recordsFailed = false;
    try {
        // The conversion to text shares the try block, so a runtime_error from toJsonString also
        // counts as a failure of the record form.
        records = StreamParser::parseStream(data, size);
        (void)StreamParser::toJsonString(records);
    } catch (const std::runtime_error&) {
        recordsFailed = true;
    }
    StreamParser::JsonBuffer text;
    wek::stream::StreamData message;
    bool textFailed = false;
    bool messageFailed = false;
    try {
        StreamParser::parseStreamToJson(data, size, text);
    } catch (const std::runtime_error&) {
        textFailed = true;
    }
    try {
        StreamParser::parseStreamToProtobuf(data, size, message);
    } catch (const std::runtime_error&) {
        messageFailed = true;
    }
    // All three forms must accept the input or all three must refuse it.
    if (textFailed != messageFailed || recordsFailed != messageFailed) std::abort();
    // An agreed refusal leaves no results to compare.
    if (textFailed) return 0;
    if (records.frames.size() != static_cast<std::size_t>(message.frames_size())) std::abort();
    // With exceptions turned off, invalid JSON comes back as a discarded value, which the next
    // line checks before it uses the document.
    const auto doc = nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, false);
    if (doc.is_discarded() || doc.at("frames").size() != static_cast<std::size_t>(message.frames_size())) std::abort();
    for (int f = 0; f < message.frames_size(); ++f) {
        const auto& channels = doc.at("frames").at(f).at("channels");
        // Sizes are compared before elements, so the indexes taken from the message are valid in
        // the other two forms as well.
        if (channels.size() != static_cast<std::size_t>(message.frames(f).channels_size())) std::abort();
        const auto& tree = records.frames[static_cast<std::size_t>(f)];
        if (tree.frame_id != message.frames(f).frame_id()) std::abort();
        if (tree.channels.size() != static_cast<std::size_t>(message.frames(f).channels_size())) std::abort();
        for (int c = 0; c < message.frames(f).channels_size(); ++c) {
            if (channels.at(c).at("adc_data") != message.frames(f).channels(c).adc_data()) std::abort();
            if (tree.channels[static_cast<std::size_t>(c)].adc_data != message.frames(f).channels(c).adc_data()) {
                std::abort();
            }
        }
    }
    return 0;
}

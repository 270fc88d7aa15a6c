// Fuzz entry of the playback node's batch reply: the input is the recording service's reply
// text, read as the node reads it. A reply is a failure, an end, empty, malformed (with the
// problem named) or samples, whose blocks hold every channel row at the timestamps' length.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/nodes/playback/batch_reply.hpp"
#include "core/utils/json_limits.hpp"

using wek::nodes::BatchReply;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nlohmann::json reply;
    try {
        reply = wek::utils::parseJsonLimited(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const nlohmann::json::parse_error&) {
        return 0;  // the client answers such a text as a failed request
    }
    const BatchReply batch = BatchReply::fromReply(reply);
    if (batch.kind == BatchReply::Kind::Malformed && batch.problem.empty()) std::abort();
    if (batch.kind != BatchReply::Kind::Samples) return 0;
    const std::size_t n = batch.timestamps.size();
    for (const auto& row : batch.values) {
        if (row.size() != n) std::abort();
    }
    for (const auto& [begin, count] : {std::pair<std::size_t, std::size_t>{0, n}, {n / 2, n - n / 2}}) {
        const auto block = batch.block(begin, count, 250);
        for (const auto& row : block.at("values")) {
            if (row.size() != count) std::abort();
        }
        if (block.at("timestamps").size() != batch.values.size()) std::abort();
    }
    return 0;
}

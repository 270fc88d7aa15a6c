#pragma once

#include "core/nodes/packet.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wek::nodes {

// What one "get_next_batch" reply means to the playback node. Samples are checked before use:
// every row then holds exactly timestamps.size() numbers.
struct BatchReply {
    enum class Kind { Failed, Ended, Empty, Malformed, Samples };

    Kind kind = Kind::Empty;
    Matrix values;  // one row per channel
    std::vector<double> timestamps;
    std::string problem;  // why a batch is Malformed

    static BatchReply fromReply(const nlohmann::json& reply);

    // The block of columns [begin, begin + count): the rows, the timestamps once per row and
    // the sample rate.
    SampleBlock block(std::size_t begin, std::size_t count, int32_t sampleRate) const;
};

}  // namespace wek::nodes

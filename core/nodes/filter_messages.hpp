#pragma once

namespace wek::nodes {

// The filter nodes log this at ERROR when they start without a channel count; they then build
// their bank from the first block, so callers treat it as a normal start, not a failure.
inline constexpr const char* kChannelsFromFirstBlock =
    "num_channels not specified in config and no data available for auto-detection";

}  // namespace wek::nodes

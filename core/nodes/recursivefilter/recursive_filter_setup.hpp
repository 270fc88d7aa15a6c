#pragma once

#include "core/filtering/multi_channel_filter_interface.hpp"
#include "core/nodes/node.hpp"

#include <cstdint>
#include <memory>

namespace wek::nodes {

// The recursive filter node's bank, built from its configuration ("num_channels", "sampling_rate",
// "filter_configs"); autoDetectedChannels (the row count of a block, or -1 before any data) wins
// over "num_channels". Each step is logged through `node`. Never throws: a configuration that
// cannot be built is logged and yields no bank.
std::unique_ptr<Filtering::MultiChannelMultiFilterInterface> buildRecursiveBank(Node& node,
                                                                                const nlohmann::json& config,
                                                                                int32_t autoDetectedChannels);

}  // namespace wek::nodes

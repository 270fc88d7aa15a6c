#pragma once

#include <memory>
#include <vector>

#include "core/filtering/channel_banks.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

// Shared by both recursive banks.
std::vector<std::unique_ptr<FilterInterface>> designRecursiveFilters(const RecursiveFilterConfig& config,
                                                                     double samplingRate);
FilterDetails describeRecursive(const RecursiveFilterConfig& config, FilterResponses responses);

// The recursive kind of the bank templates.
struct RecursiveBankKind {
    using Config = RecursiveFilterConfig;
    static constexpr auto design = &designRecursiveFilters;
    static constexpr auto describe = &describeRecursive;
    static constexpr const char* cascadeFailedText =
        "[IIRMultiChannelMultiFilter Constructor] Filter configuration is failed";
};

extern template class ChannelBank<RecursiveBankKind>;

// One recursive configuration applied to every channel. Copies design fresh filters (no state is
// copied); moves take the filters over with their state.
class IIRMultiChannelFilter final : public ChannelBank<RecursiveBankKind> {
public:
    using ChannelBank::ChannelBank;
};

}  // namespace Filtering

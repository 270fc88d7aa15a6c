#pragma once

#include <memory>
#include <vector>

#include "core/filtering/channel_banks.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

// Shared by both transversal banks.
std::vector<std::unique_ptr<FilterInterface>> designTransversalFilters(const TransversalFilterConfig& config,
                                                                       double samplingRate);
FilterDetails describeTransversal(const TransversalFilterConfig& config, FilterResponses responses);

// The transversal kind of the bank templates.
struct TransversalBankKind {
    using Config = TransversalFilterConfig;
    static constexpr auto design = &designTransversalFilters;
    static constexpr auto describe = &describeTransversal;
    static constexpr const char* cascadeFailedText =
        "[FIRMultiChannelMultiFilter Constructor] Filter configuration is failed";
};

extern template class ChannelBank<TransversalBankKind>;

// One transversal configuration applied to every channel. Copies design fresh filters (no state is
// copied); moves take the filters over with their state.
class FIRMultiChannelFilter final : public ChannelBank<TransversalBankKind> {
public:
    using ChannelBank::ChannelBank;
};

}  // namespace Filtering

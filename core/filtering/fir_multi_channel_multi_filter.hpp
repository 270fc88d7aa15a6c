#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/filtering/channel_banks.hpp"
#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

extern template class ChannelCascadeBank<TransversalBankKind>;

// Several transversal configurations applied one after the other (configuration 0 first) to every
// channel. Copies design fresh filters; moves take the filters over with their state.
class FIRMultiChannelMultiFilter final : public ChannelCascadeBank<TransversalBankKind> {
public:
    using ChannelCascadeBank::ChannelCascadeBank;
};

}  // namespace Filtering

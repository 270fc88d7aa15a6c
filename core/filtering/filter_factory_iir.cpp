// Recursive half of FilterFactory; the transversal half lives beside the transversal banks.
#include <memory>

#include "core/filtering/filter_factory.hpp"
#include "core/filtering/iir_multi_channel_filter.hpp"
#include "core/filtering/iir_multi_channel_multi_filter.hpp"

namespace Filtering {

void FilterFactory::createIIRMultiChannelFilter(std::unique_ptr<MultiChannelFilterInterface>& filter,
                                                const RecursiveFilterConfig& config, double samplingRate) const {
    // The assignment destroys the bank held before, so references or raw pointers into it must not
    // be used after this call.
    filter = std::make_unique<IIRMultiChannelFilter>(config, samplingRate);
}

void FilterFactory::createIIRMultiChannelMultiFilter(std::unique_ptr<MultiChannelMultiFilterInterface>& filter,
                                                     const std::vector<RecursiveFilterConfig>& configs,
                                                     double samplingRate) const {
    // The complete new bank is built while the old one still lives. The old one is not consulted,
    // so its filter state is lost with it.
    filter = std::make_unique<IIRMultiChannelMultiFilter>(configs, samplingRate);
}

}  // namespace Filtering

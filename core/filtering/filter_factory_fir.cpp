// Transversal half of FilterFactory; the recursive half lives beside the recursive banks.
#include <memory>

#include "core/filtering/filter_factory.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"
#include "core/filtering/fir_multi_channel_multi_filter.hpp"

namespace Filtering {

void FilterFactory::createFIRMultiChannelFilter(std::unique_ptr<MultiChannelFilterInterface>& filter,
                                                const TransversalFilterConfig& config, double samplingRate) const {
    // make_unique finishes before the assignment, so the old and the new bank exist together for a
    // moment and memory must hold both.
    filter = std::make_unique<FIRMultiChannelFilter>(config, samplingRate);
}

void FilterFactory::createFIRMultiChannelMultiFilter(std::unique_ptr<MultiChannelMultiFilterInterface>& filter,
                                                     const std::vector<TransversalFilterConfig>& configs,
                                                     double samplingRate) const {
    // Only configs and samplingRate reach the new bank, so no signal history is handed over, and
    // raw pointers to the replaced bank dangle from here on.
    filter = std::make_unique<FIRMultiChannelMultiFilter>(configs, samplingRate);
}

}  // namespace Filtering

#pragma once

#include <memory>
#include <vector>

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

// Stateless bank factory: construct a temporary and call one operation. Each installs a new bank
// into the caller's pointer (the previous bank is destroyed afterwards); if construction throws,
// the pointer keeps its previous bank. Banks copy the configurations.
class FilterFactory {
public:
    void createIIRMultiChannelFilter(std::unique_ptr<MultiChannelFilterInterface>& filter,
                                     const RecursiveFilterConfig& config, double samplingRate) const;
    void createFIRMultiChannelFilter(std::unique_ptr<MultiChannelFilterInterface>& filter,
                                     const TransversalFilterConfig& config, double samplingRate) const;
    void createIIRMultiChannelMultiFilter(std::unique_ptr<MultiChannelMultiFilterInterface>& filter,
                                          const std::vector<RecursiveFilterConfig>& configs,
                                          double samplingRate) const;
    void createFIRMultiChannelMultiFilter(std::unique_ptr<MultiChannelMultiFilterInterface>& filter,
                                          const std::vector<TransversalFilterConfig>& configs,
                                          double samplingRate) const;
};

}  // namespace Filtering

#pragma once

#include <memory>
#include <vector>

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

// One transversal configuration applied to every channel. Copies design fresh filters (no state is
// copied); moves take the filters over with their state.
class FIRMultiChannelFilter final : public MultiChannelFilterInterface {
public:
    using Filters = std::vector<std::unique_ptr<FilterInterface>>;

    FIRMultiChannelFilter(const TransversalFilterConfig& config, double samplingRate);
    FIRMultiChannelFilter(const FIRMultiChannelFilter& other);
    FIRMultiChannelFilter(FIRMultiChannelFilter&& other) noexcept;
    FIRMultiChannelFilter& operator=(const FIRMultiChannelFilter& other);
    FIRMultiChannelFilter& operator=(FIRMultiChannelFilter&& other) noexcept;
    ~FIRMultiChannelFilter() override;

    void filterSamples(const SampleMatrix& input, SampleMatrix& output) override;
    void filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) override;
    SampleMatrix filterSamples(const SampleMatrix& input) override;
    FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) override;
    FilterDetails getFilterDetails() const override;

    Filters createFilter(const TransversalFilterConfig& config) const;
    // Responses of a freshly designed filter; the bank's own filters are not touched.
    FilterResponses calculateFreqResponses() const;

private:
    TransversalFilterConfig config;
    double samplingRate;
    Filters channelFilters;
};

// Shared by both transversal banks.
FIRMultiChannelFilter::Filters designTransversalFilters(const TransversalFilterConfig& config, double samplingRate);
FilterDetails describeTransversal(const TransversalFilterConfig& config, FilterResponses responses);

}  // namespace Filtering

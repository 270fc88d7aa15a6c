#pragma once

#include <memory>
#include <vector>

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

// One recursive configuration applied to every channel. Copies design fresh filters (no state is
// copied); moves take the filters over with their state.
class IIRMultiChannelFilter final : public MultiChannelFilterInterface {
public:
    using Filters = std::vector<std::unique_ptr<FilterInterface>>;

    IIRMultiChannelFilter(const RecursiveFilterConfig& config, double samplingRate);
    IIRMultiChannelFilter(const IIRMultiChannelFilter& other);
    IIRMultiChannelFilter(IIRMultiChannelFilter&& other) noexcept;
    IIRMultiChannelFilter& operator=(const IIRMultiChannelFilter& other);
    IIRMultiChannelFilter& operator=(IIRMultiChannelFilter&& other) noexcept;
    ~IIRMultiChannelFilter() override;

    void filterSamples(const SampleMatrix& input, SampleMatrix& output) override;
    void filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) override;
    SampleMatrix filterSamples(const SampleMatrix& input) override;
    FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) override;
    FilterDetails getFilterDetails() const override;

    Filters createFilter(const RecursiveFilterConfig& config) const;
    // Responses of a freshly designed filter; the bank's own filters are not touched.
    FilterResponses calculateFreqResponses() const;

private:
    RecursiveFilterConfig config;
    double samplingRate;
    Filters channelFilters;
};

// Shared by both recursive banks.
IIRMultiChannelFilter::Filters designRecursiveFilters(const RecursiveFilterConfig& config, double samplingRate);
FilterDetails describeRecursive(const RecursiveFilterConfig& config, FilterResponses responses);

}  // namespace Filtering

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

// Several recursive configurations applied one after the other (configuration 0 first) to every
// channel. Copies design fresh filters; moves take the filters over with their state.
class IIRMultiChannelMultiFilter final : public MultiChannelMultiFilterInterface {
public:
    using Filters = std::vector<std::unique_ptr<FilterInterface>>;

    IIRMultiChannelMultiFilter(const std::vector<RecursiveFilterConfig>& configs, double samplingRate);
    IIRMultiChannelMultiFilter(const IIRMultiChannelMultiFilter& other);
    IIRMultiChannelMultiFilter(IIRMultiChannelMultiFilter&& other) noexcept;
    IIRMultiChannelMultiFilter& operator=(const IIRMultiChannelMultiFilter& other);
    IIRMultiChannelMultiFilter& operator=(IIRMultiChannelMultiFilter&& other) noexcept;
    ~IIRMultiChannelMultiFilter() override;

    void filterSamples(const SampleMatrix& input, SampleMatrix& output) override;
    void filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) override;
    SampleMatrix filterSamples(const SampleMatrix& input) override;
    FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) override;
    std::vector<FilterDetails> getFilterDetails() const override;

    Filters createFilter(const RecursiveFilterConfig& config) const;
    // True (after printing the failure line) when some channel filter is missing.
    bool checkFilters() const;
    // Responses of configuration k alone, from a fresh design; k must be below the configuration count.
    FilterResponses calculateFreqResponses(std::uint32_t k) const;

private:
    void designAll();

    bool filtersFailed = false;
    std::vector<RecursiveFilterConfig> configs;
    double samplingRate;
    std::vector<Filters> channelFilterSets;
};

}  // namespace Filtering

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/filter_details.hpp"
#include "core/filtering/filter_interface.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"

namespace Filtering {

// The two bank shapes, written once for the recursive and the transversal kind. A Kind supplies
//   Config                       the configuration record,
//   design(config, rate)         one filter per channel,
//   describe(config, responses)  the details record of one configuration,
//   cascadeFailedText            the line a cascade bank prints when a channel filter is missing.
// Members are defined in channel_bank_definitions.hpp and instantiated by each kind's own source.

// One configuration applied to every channel. Copies design fresh filters (no state is copied);
// moves take the filters over with their state.
template <class Kind>
class ChannelBank : public MultiChannelFilterInterface {
public:
    using Config = typename Kind::Config;
    using Filters = std::vector<std::unique_ptr<FilterInterface>>;

    ChannelBank(const Config& config, double samplingRate);
    ChannelBank(const ChannelBank& other);
    ChannelBank(ChannelBank&& other) noexcept;
    ChannelBank& operator=(const ChannelBank& other);
    ChannelBank& operator=(ChannelBank&& other) noexcept;
    ~ChannelBank() override;

    bool filterSamples(const SampleMatrix& input, SampleMatrix& output) override;
    bool filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) override;
    SampleMatrix filterSamples(const SampleMatrix& input) override;
    FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) override;
    FilterDetails getFilterDetails() const override;

    Filters createFilter(const Config& config) const;
    // Responses of a freshly designed filter; the bank's own filters are not touched.
    FilterResponses calculateFreqResponses() const;

private:
    void designAll();

    Config config;
    double samplingRate;
    Filters channelFilters;
    bank::LaneViews laneViews;  // into channelFilters, found once per design
};

// Several configurations applied one after the other (configuration 0 first) to every channel.
// Copies design fresh filters; moves take the filters over with their state.
template <class Kind>
class ChannelCascadeBank : public MultiChannelMultiFilterInterface {
public:
    using Config = typename Kind::Config;
    using Filters = std::vector<std::unique_ptr<FilterInterface>>;

    ChannelCascadeBank(const std::vector<Config>& configs, double samplingRate);
    ChannelCascadeBank(const ChannelCascadeBank& other);
    ChannelCascadeBank(ChannelCascadeBank&& other) noexcept;
    ChannelCascadeBank& operator=(const ChannelCascadeBank& other);
    ChannelCascadeBank& operator=(ChannelCascadeBank&& other) noexcept;
    ~ChannelCascadeBank() override;

    bool filterSamples(const SampleMatrix& input, SampleMatrix& output) override;
    bool filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) override;
    SampleMatrix filterSamples(const SampleMatrix& input) override;
    FloatSampleMatrix filterSamples(const FloatSampleMatrix& input) override;
    std::vector<FilterDetails> getFilterDetails() const override;

    Filters createFilter(const Config& config) const;
    // True (after printing the failure line) when some channel filter is missing.
    bool checkFilters() const;
    // Responses of configuration k alone, from a fresh design; k must be below the configuration count.
    FilterResponses calculateFreqResponses(std::uint32_t k) const;

private:
    void designAll();

    bool filtersFailed = false;
    std::vector<Config> configs;
    double samplingRate;
    std::vector<Filters> channelFilterSets;
    bank::CascadePlan plan;  // into channelFilterSets, found once per design
};

}  // namespace Filtering

/*
 * Holds one filter per channel for a configuration and runs sample matrices through them, either
 * as a single stage or as a cascade of stages. The constructors and copy assignments store the
 * configuration and rate and then call designAll, which builds the filters and, last, the views or
 * plan pointing into them. The filterSamples overloads pass these to the bank functions, so
 * filters and views must come from the same design. The frequency responses and details come from
 * separately designed filters, which leaves the running ones alone.
 */
#pragma once

// The bank templates' members, for the kinds' sources that instantiate them
// (fir_multi_channel_filter.cpp, iir_multi_channel_filter.cpp); included nowhere else.
#include <utility>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/channel_banks.hpp"
#include "core/filtering/filter_responses.hpp"

namespace Filtering {

template <class Kind>
ChannelBank<Kind>::ChannelBank(const Config& config, double samplingRate) : config(config), samplingRate(samplingRate) {
    // createFilter reads the samplingRate member, so the design runs in the body, once the
    // initialisers have set it.
    designAll();
}

template <class Kind>
ChannelBank<Kind>::ChannelBank(const ChannelBank& other) : config(other.config), samplingRate(other.samplingRate) {
    designAll();
}

// The heap-allocated filters keep their addresses when the vector moves, so the views remain valid
// in the new bank. The exchange leaves the source with no filters and no views, not with views
// into filters it no longer owns.
template <class Kind>
ChannelBank<Kind>::ChannelBank(ChannelBank&& other) noexcept
    : config(std::move(other.config)),
      samplingRate(other.samplingRate),
      channelFilters(std::exchange(other.channelFilters, {})),
      laneViews(std::exchange(other.laneViews, {})) {}

template <class Kind>
ChannelBank<Kind>& ChannelBank<Kind>::operator=(const ChannelBank& other) {
    if (this != &other) {
        config = other.config;
        samplingRate = other.samplingRate;
    }
    // Outside the self-assignment check on purpose of effect: assigning a bank to itself also
    // replaces its filters with fresh ones and drops their state.
    designAll();
    return *this;
}

template <class Kind>
ChannelBank<Kind>& ChannelBank<Kind>::operator=(ChannelBank&& other) noexcept {
    if (this != &other) {
        config = std::move(other.config);
        samplingRate = other.samplingRate;
        channelFilters = std::exchange(other.channelFilters, {});
        laneViews = std::exchange(other.laneViews, {});
    }
    return *this;
}

template <class Kind>
ChannelBank<Kind>::~ChannelBank() = default;

template <class Kind>
void ChannelBank<Kind>::designAll() {
    // The views point into channelFilters, so they are emptied before the filters are destroyed.
    // If createFilter throws, the bank is left without filters and without views instead of with
    // dangling ones.
    laneViews = {};
    channelFilters.clear();
    channelFilters = createFilter(config);
    laneViews = bank::laneViewsOf(channelFilters);
}

// Uses the given configuration but this bank's sampling rate, and stores nothing, so it serves
// both designAll and the throwaway design in calculateFreqResponses.
template <class Kind>
typename ChannelBank<Kind>::Filters ChannelBank<Kind>::createFilter(const Config& cfg) const {
    return Kind::design(cfg, samplingRate);
}

template <class Kind>
bool ChannelBank<Kind>::filterSamples(const SampleMatrix& input, SampleMatrix& output) {
    return bank::filterInto(channelFilters, laneViews, input, output, bank::kChannelCountText);
}

// Passes a different text constant from the double overload; keep both when changing the two
// together.
template <class Kind>
bool ChannelBank<Kind>::filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) {
    return bank::filterInto(channelFilters, laneViews, input, output, bank::kChannelFilterCountText);
}

template <class Kind>
SampleMatrix ChannelBank<Kind>::filterSamples(const SampleMatrix& input) {
    return bank::filterReturning(channelFilters, laneViews, input);
}

template <class Kind>
FloatSampleMatrix ChannelBank<Kind>::filterSamples(const FloatSampleMatrix& input) {
    return bank::filterReturning(channelFilters, laneViews, input);
}

template <class Kind>
FilterResponses ChannelBank<Kind>::calculateFreqResponses() const {
    const Filters fresh = createFilter(config);
    // All channels share one configuration, so the first filter stands for them all. An empty
    // design passes a null pointer on. The pointer is borrowed from fresh, which must outlive the
    // call.
    return measureFrequencyResponses(fresh.empty() ? nullptr : fresh.front().get(), samplingRate);
}

template <class Kind>
FilterDetails ChannelBank<Kind>::getFilterDetails() const {
    return Kind::describe(config, calculateFreqResponses());
}

template <class Kind>
ChannelCascadeBank<Kind>::ChannelCascadeBank(const std::vector<Config>& configs, double samplingRate)
    : configs(configs), samplingRate(samplingRate) {
    designAll();
}

template <class Kind>
ChannelCascadeBank<Kind>::ChannelCascadeBank(const ChannelCascadeBank& other)
    : configs(other.configs), samplingRate(other.samplingRate) {
    designAll();
}

// filtersFailed travels with the plan that was built from it. The source ends with no filter sets
// and an empty plan.
template <class Kind>
ChannelCascadeBank<Kind>::ChannelCascadeBank(ChannelCascadeBank&& other) noexcept
    : filtersFailed(other.filtersFailed),
      configs(std::move(other.configs)),
      samplingRate(other.samplingRate),
      channelFilterSets(std::exchange(other.channelFilterSets, {})),
      plan(std::exchange(other.plan, {})) {}

template <class Kind>
ChannelCascadeBank<Kind>& ChannelCascadeBank<Kind>::operator=(const ChannelCascadeBank& other) {
    if (this != &other) {
        configs = other.configs;
        samplingRate = other.samplingRate;
    }
    designAll();
    return *this;
}

template <class Kind>
ChannelCascadeBank<Kind>& ChannelCascadeBank<Kind>::operator=(ChannelCascadeBank&& other) noexcept {
    if (this != &other) {
        filtersFailed = other.filtersFailed;
        configs = std::move(other.configs);
        samplingRate = other.samplingRate;
        channelFilterSets = std::exchange(other.channelFilterSets, {});
        plan = std::exchange(other.plan, {});
    }
    return *this;
}

template <class Kind>
ChannelCascadeBank<Kind>::~ChannelCascadeBank() = default;

template <class Kind>
void ChannelCascadeBank<Kind>::designAll() {
    plan = {};
    channelFilterSets.clear();
    filtersFailed = false;
    // Set k belongs to configuration k, and getFilterDetails relies on this shared index.
    for (const auto& cfg : configs) {
        channelFilterSets.push_back(createFilter(cfg));
    }
    // The order matters: the check needs every set in place, and the plan takes the check's
    // result. Building the plan earlier would also leave it pointing into a vector that push_back
    // may still reallocate.
    filtersFailed = checkFilters();
    plan = bank::cascadePlanOf(channelFilterSets, filtersFailed);
}

template <class Kind>
typename ChannelCascadeBank<Kind>::Filters ChannelCascadeBank<Kind>::createFilter(const Config& cfg) const {
    return Kind::design(cfg, samplingRate);
}

template <class Kind>
bool ChannelCascadeBank<Kind>::checkFilters() const {
    return bank::anyFilterMissing(channelFilterSets, Kind::cascadeFailedText);
}

template <class Kind>
bool ChannelCascadeBank<Kind>::filterSamples(const SampleMatrix& input, SampleMatrix& output) {
    return bank::cascadeInto(plan, input, output);
}

// Unlike the double overload, this one needs the filter sets as well as the plan, so both must
// stem from the same designAll run.
template <class Kind>
bool ChannelCascadeBank<Kind>::filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) {
    return bank::cascadeInto(channelFilterSets, plan, input, output);
}

template <class Kind>
SampleMatrix ChannelCascadeBank<Kind>::filterSamples(const SampleMatrix& input) {
    return bank::cascadeReturning(plan, input);
}

template <class Kind>
FloatSampleMatrix ChannelCascadeBank<Kind>::filterSamples(const FloatSampleMatrix& input) {
    return bank::cascadeReturning(channelFilterSets, plan, input);
}

template <class Kind>
FilterResponses ChannelCascadeBank<Kind>::calculateFreqResponses(std::uint32_t k) const {
    // An index past the end gives a default-constructed result; with three configurations, k = 3
    // already does.
    if (k >= configs.size()) {
        return {};
    }
    const Filters fresh = createFilter(configs[k]);
    return measureFrequencyResponses(fresh.empty() ? nullptr : fresh.front().get(), samplingRate);
}

template <class Kind>
std::vector<FilterDetails> ChannelCascadeBank<Kind>::getFilterDetails() const {
    std::vector<FilterDetails> details;
    // Bounded by the filter sets, not the configurations: a moved-from bank has no sets, so the
    // loop does not run and configs is not read. Every pass designs a whole fresh set for its
    // configuration, which makes this costly to call often.
    for (std::size_t k = 0; k < channelFilterSets.size(); ++k) {
        details.push_back(Kind::describe(configs[k], calculateFreqResponses(static_cast<std::uint32_t>(k))));
    }
    return details;
}

}  // namespace Filtering

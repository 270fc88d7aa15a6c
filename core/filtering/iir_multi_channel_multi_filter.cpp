/*
 * Runs several recursive configurations in series over every channel. designAll builds one filter
 * set per configuration, in order, and caches whether a filter is missing; the filterSamples forms
 * pass the sets and that flag to the shared cascade helpers. The responses come from separate,
 * fresh designs, so asking for details leaves the state of the running filters alone.
 */
#include "core/filtering/iir_multi_channel_multi_filter.hpp"

#include <utility>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/filter_responses.hpp"
#include "core/filtering/iir_multi_channel_filter.hpp"

namespace Filtering {

namespace {
constexpr const char* kFailedText = "[IIRMultiChannelMultiFilter Constructor] Filter configuration is failed";
}  // namespace

IIRMultiChannelMultiFilter::IIRMultiChannelMultiFilter(const std::vector<RecursiveFilterConfig>& configs,
                                                       double samplingRate)
    : configs(configs), samplingRate(samplingRate) {
    designAll();
}

IIRMultiChannelMultiFilter::IIRMultiChannelMultiFilter(const IIRMultiChannelMultiFilter& other)
    : configs(other.configs), samplingRate(other.samplingRate) {
    designAll();
}

// The exchange leaves the source with no filter sets, so its getFilterDetails returns an empty
// list.
IIRMultiChannelMultiFilter::IIRMultiChannelMultiFilter(IIRMultiChannelMultiFilter&& other) noexcept
    : filtersFailed(other.filtersFailed),
      configs(std::move(other.configs)),
      samplingRate(other.samplingRate),
      channelFilterSets(std::exchange(other.channelFilterSets, {})) {}

IIRMultiChannelMultiFilter& IIRMultiChannelMultiFilter::operator=(const IIRMultiChannelMultiFilter& other) {
    if (this != &other) {
        configs = other.configs;
        samplingRate = other.samplingRate;
    }
    // Outside the guard: self-assignment also rebuilds the filters, which drops their running
    // state.
    designAll();
    return *this;
}

IIRMultiChannelMultiFilter& IIRMultiChannelMultiFilter::operator=(IIRMultiChannelMultiFilter&& other) noexcept {
    // Moving configs onto itself could lose its contents, hence the guard.
    if (this != &other) {
        filtersFailed = other.filtersFailed;
        configs = std::move(other.configs);
        samplingRate = other.samplingRate;
        channelFilterSets = std::exchange(other.channelFilterSets, {});
    }
    return *this;
}

IIRMultiChannelMultiFilter::~IIRMultiChannelMultiFilter() = default;

// Keeps set k matched to configs[k], which getFilterDetails relies on. The old sets are cleared
// first, so a repeated call replaces them instead of appending.
void IIRMultiChannelMultiFilter::designAll() {
    channelFilterSets.clear();
    filtersFailed = false;
    for (const auto& cfg : configs) {
        channelFilterSets.push_back(createFilter(cfg));
    }
    filtersFailed = checkFilters();
}

IIRMultiChannelMultiFilter::Filters IIRMultiChannelMultiFilter::createFilter(
    const RecursiveFilterConfig& cfg) const {
    return designRecursiveFilters(cfg, samplingRate);
}

bool IIRMultiChannelMultiFilter::checkFilters() const {
    return bank::anyFilterMissing(channelFilterSets, kFailedText);
}

void IIRMultiChannelMultiFilter::filterSamples(const SampleMatrix& input, SampleMatrix& output) {
    bank::cascadeInto(channelFilterSets, filtersFailed, input, output);
}

void IIRMultiChannelMultiFilter::filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) {
    bank::cascadeInto(channelFilterSets, filtersFailed, input, output);
}

SampleMatrix IIRMultiChannelMultiFilter::filterSamples(const SampleMatrix& input) {
    return bank::cascadeReturning(channelFilterSets, filtersFailed, input);
}

FloatSampleMatrix IIRMultiChannelMultiFilter::filterSamples(const FloatSampleMatrix& input) {
    return bank::cascadeReturning(channelFilterSets, filtersFailed, input);
}

FilterResponses IIRMultiChannelMultiFilter::calculateFreqResponses(std::uint32_t k) const {
    if (k >= configs.size()) {
        return {};
    }
    // Designs the whole set but measures the first channel's filter, since one configuration
    // serves all channels. With no channels, nullptr is passed on.
    const Filters fresh = createFilter(configs[k]);
    return measureFrequencyResponses(fresh.empty() ? nullptr : fresh.front().get(), samplingRate);
}

std::vector<FilterDetails> IIRMultiChannelMultiFilter::getFilterDetails() const {
    std::vector<FilterDetails> details;
    // Bounded by the sets, not the configurations. Each step designs configuration k again, so
    // this is too costly to call per block.
    for (std::size_t k = 0; k < channelFilterSets.size(); ++k) {
        details.push_back(describeRecursive(configs[k], calculateFreqResponses(static_cast<std::uint32_t>(k))));
    }
    return details;
}

}  // namespace Filtering

/*
 * Runs each channel through a cascade of transversal filters, holding one filter set per
 * configuration. The configurations and the sampling rate are the source from which designAll
 * rebuilds the sets, and it records in filtersFailed whether a filter is missing. Filtering passes
 * the sets and that flag to the bank helpers, while the response queries design separate filters.
 */
#include "core/filtering/fir_multi_channel_multi_filter.hpp"

#include <utility>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/filter_responses.hpp"
#include "core/filtering/fir_multi_channel_filter.hpp"

namespace Filtering {

namespace {
constexpr const char* kFailedText = "[FIRMultiChannelMultiFilter Constructor] Filter configuration is failed";
}  // namespace

FIRMultiChannelMultiFilter::FIRMultiChannelMultiFilter(const std::vector<TransversalFilterConfig>& configs,
                                                       double samplingRate)
    : configs(configs), samplingRate(samplingRate) {
    designAll();
}

FIRMultiChannelMultiFilter::FIRMultiChannelMultiFilter(const FIRMultiChannelMultiFilter& other)
    : configs(other.configs), samplingRate(other.samplingRate) {
    designAll();
}

// exchange leaves the source with no filter sets, so getFilterDetails on it returns an empty list
// and does not index the configurations that were moved away.
FIRMultiChannelMultiFilter::FIRMultiChannelMultiFilter(FIRMultiChannelMultiFilter&& other) noexcept
    : filtersFailed(other.filtersFailed),
      configs(std::move(other.configs)),
      samplingRate(other.samplingRate),
      channelFilterSets(std::exchange(other.channelFilterSets, {})) {}

FIRMultiChannelMultiFilter& FIRMultiChannelMultiFilter::operator=(const FIRMultiChannelMultiFilter& other) {
    if (this != &other) {
        configs = other.configs;
        samplingRate = other.samplingRate;
    }
    // Runs for self-assignment as well, which therefore replaces the filters and drops their
    // history.
    designAll();
    return *this;
}

FIRMultiChannelMultiFilter& FIRMultiChannelMultiFilter::operator=(FIRMultiChannelMultiFilter&& other) noexcept {
    if (this != &other) {
        filtersFailed = other.filtersFailed;
        configs = std::move(other.configs);
        samplingRate = other.samplingRate;
        channelFilterSets = std::exchange(other.channelFilterSets, {});
    }
    return *this;
}

FIRMultiChannelMultiFilter::~FIRMultiChannelMultiFilter() = default;

void FIRMultiChannelMultiFilter::designAll() {
    channelFilterSets.clear();
    filtersFailed = false;
    for (const auto& cfg : configs) {
        // One set per configuration in the same order, so set k belongs to configs[k];
        // getFilterDetails relies on this pairing.
        channelFilterSets.push_back(createFilter(cfg));
    }
    filtersFailed = checkFilters();
}

FIRMultiChannelMultiFilter::Filters FIRMultiChannelMultiFilter::createFilter(
    const TransversalFilterConfig& cfg) const {
    return designTransversalFilters(cfg, samplingRate);
}

bool FIRMultiChannelMultiFilter::checkFilters() const {
    return bank::anyFilterMissing(channelFilterSets, kFailedText);
}

void FIRMultiChannelMultiFilter::filterSamples(const SampleMatrix& input, SampleMatrix& output) {
    bank::cascadeInto(channelFilterSets, filtersFailed, input, output);
}

// The float and double overloads work on the same filter sets, so calls to either continue one
// shared filter history.
void FIRMultiChannelMultiFilter::filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) {
    bank::cascadeInto(channelFilterSets, filtersFailed, input, output);
}

SampleMatrix FIRMultiChannelMultiFilter::filterSamples(const SampleMatrix& input) {
    return bank::cascadeReturning(channelFilterSets, filtersFailed, input);
}

FloatSampleMatrix FIRMultiChannelMultiFilter::filterSamples(const FloatSampleMatrix& input) {
    return bank::cascadeReturning(channelFilterSets, filtersFailed, input);
}

FilterResponses FIRMultiChannelMultiFilter::calculateFreqResponses(std::uint32_t k) const {
    if (k >= configs.size()) {
        return {};
    }
    // A fresh design is measured, so the delay lines of the running filters are not disturbed. The
    // first filter stands for the whole set, and an empty set passes a null pointer on.
    const Filters fresh = createFilter(configs[k]);
    return measureFrequencyResponses(fresh.empty() ? nullptr : fresh.front().get(), samplingRate);
}

std::vector<FilterDetails> FIRMultiChannelMultiFilter::getFilterDetails() const {
    std::vector<FilterDetails> details;
    for (std::size_t k = 0; k < channelFilterSets.size(); ++k) {
        // Each pass designs configuration k again for the measurement, so the cost grows with the
        // number of configurations and their channels; this is too heavy to call for every block
        // of samples.
        details.push_back(describeTransversal(configs[k], calculateFreqResponses(static_cast<std::uint32_t>(k))));
    }
    return details;
}

}  // namespace Filtering

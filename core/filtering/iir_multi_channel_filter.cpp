#include "core/filtering/iir_multi_channel_filter.hpp"

#include <limits>
#include <utility>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/filter_responses.hpp"
#include "core/filtering/recursive_filter_factory.hpp"

namespace Filtering {

IIRMultiChannelFilter::Filters designRecursiveFilters(const RecursiveFilterConfig& config, double samplingRate) {
    if (config.isCustom) {
        // Six coefficients per section; a row of any other length makes the design invalid.
        const std::size_t sections = config.sosCoeffs.size();
        bool wellFormed = sections <= static_cast<std::size_t>(std::numeric_limits<int>::max() / 6);
        std::vector<double> flat;
        flat.reserve(wellFormed ? 6 * sections : 0);
        for (const auto& row : config.sosCoeffs) {
            wellFormed = wellFormed && row.size() == 6;
            if (wellFormed) {
                flat.insert(flat.end(), row.begin(), row.end());
            }
        }
        return createCustomFilter(config.numChannels, wellFormed ? static_cast<int>(sections) : 0, flat.data());
    }
    if (config.family == IIRFamilyType::rbj) {
        return createIIRFilter(config.numChannels, IIRFamilyType::rbj, config.type, samplingRate, config.cutOff,
                               config.qFactor, config.bandwidth);
    }
    return createIIRFilter(config.numChannels, config.family, config.type, config.order, samplingRate, config.cutOff,
                           config.ripple, config.bandwidth);
}

FilterDetails describeRecursive(const RecursiveFilterConfig& config, FilterResponses responses) {
    FilterDetails details;
    details.recursiveConfig = config;
    details.responses = std::move(responses);
    details.units = filterDetailUnits();
    details.properties.emplace("ApproximationType", approximationTypeName(config.family));
    details.properties.emplace("FilterType", filterTypeName(config.type));
    return details;
}

IIRMultiChannelFilter::IIRMultiChannelFilter(const RecursiveFilterConfig& config, double samplingRate)
    : config(config), samplingRate(samplingRate), channelFilters(createFilter(this->config)) {}

IIRMultiChannelFilter::IIRMultiChannelFilter(const IIRMultiChannelFilter& other)
    : config(other.config), samplingRate(other.samplingRate), channelFilters(createFilter(config)) {}

IIRMultiChannelFilter::IIRMultiChannelFilter(IIRMultiChannelFilter&& other) noexcept
    : config(std::move(other.config)),
      samplingRate(other.samplingRate),
      channelFilters(std::exchange(other.channelFilters, {})) {}

IIRMultiChannelFilter& IIRMultiChannelFilter::operator=(const IIRMultiChannelFilter& other) {
    if (this != &other) {
        config = other.config;
        samplingRate = other.samplingRate;
    }
    channelFilters.clear();
    channelFilters = createFilter(config);
    return *this;
}

IIRMultiChannelFilter& IIRMultiChannelFilter::operator=(IIRMultiChannelFilter&& other) noexcept {
    if (this != &other) {
        config = std::move(other.config);
        samplingRate = other.samplingRate;
        channelFilters = std::exchange(other.channelFilters, {});
    }
    return *this;
}

IIRMultiChannelFilter::~IIRMultiChannelFilter() = default;

IIRMultiChannelFilter::Filters IIRMultiChannelFilter::createFilter(const RecursiveFilterConfig& cfg) const {
    return designRecursiveFilters(cfg, samplingRate);
}

void IIRMultiChannelFilter::filterSamples(const SampleMatrix& input, SampleMatrix& output) {
    bank::filterInto(channelFilters, input, output, bank::kChannelCountText);
}

void IIRMultiChannelFilter::filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) {
    bank::filterInto(channelFilters, input, output, bank::kChannelFilterCountText);
}

SampleMatrix IIRMultiChannelFilter::filterSamples(const SampleMatrix& input) {
    return bank::filterReturning(channelFilters, input);
}

FloatSampleMatrix IIRMultiChannelFilter::filterSamples(const FloatSampleMatrix& input) {
    return bank::filterReturning(channelFilters, input);
}

FilterResponses IIRMultiChannelFilter::calculateFreqResponses() const {
    const Filters fresh = createFilter(config);
    return measureFrequencyResponses(fresh.empty() ? nullptr : fresh.front().get(), samplingRate);
}

FilterDetails IIRMultiChannelFilter::getFilterDetails() const {
    return describeRecursive(config, calculateFreqResponses());
}

}  // namespace Filtering

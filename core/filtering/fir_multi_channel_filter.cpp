#include "core/filtering/fir_multi_channel_filter.hpp"

#include <utility>

#include "core/filtering/bank_filtering.hpp"
#include "core/filtering/filter_responses.hpp"
#include "core/filtering/transversal_filter_factory.hpp"

namespace Filtering {

FIRMultiChannelFilter::Filters designTransversalFilters(const TransversalFilterConfig& config, double samplingRate) {
    const TransversalFilterFactory& factory = TransversalFilterFactory::instance();
    const bool single = config.type == FilterType::lowpass || config.type == FilterType::highpass;
    if (config.isCustom) {
        return factory.createCustomFilter(config.numChannels, config.coeffs);
    }
    if (config.windowType == FIRWindowType::KAISER) {
        if (single) {
            return factory.createTransversalFilter(config.numChannels, samplingRate, config.ripple, config.transWidth,
                                                   config.transFreq1, FIRWindowType::KAISER, config.type);
        }
        return factory.createTransversalFilter(config.numChannels, samplingRate, config.ripple, config.transWidth,
                                               config.transFreq1, config.transFreq2, FIRWindowType::KAISER,
                                               config.type);
    }
    if (single) {
        return factory.createTransversalFilter(config.numChannels, samplingRate, config.numTaps, config.transFreq1,
                                               config.windowType, config.type);
    }
    return factory.createTransversalFilter(config.numChannels, samplingRate, config.numTaps, config.transFreq1,
                                           config.transFreq2, config.windowType, config.type);
}

FilterDetails describeTransversal(const TransversalFilterConfig& config, FilterResponses responses) {
    FilterDetails details;
    details.transversalConfig = config;
    details.responses = std::move(responses);
    details.units = filterDetailUnits();
    details.properties.emplace("WindowType", windowTypeName(config.windowType));
    details.properties.emplace("FilterType", filterTypeName(config.type));
    return details;
}

FIRMultiChannelFilter::FIRMultiChannelFilter(const TransversalFilterConfig& config, double samplingRate)
    : config(config), samplingRate(samplingRate), channelFilters(createFilter(this->config)) {}

FIRMultiChannelFilter::FIRMultiChannelFilter(const FIRMultiChannelFilter& other)
    : config(other.config), samplingRate(other.samplingRate), channelFilters(createFilter(config)) {}

FIRMultiChannelFilter::FIRMultiChannelFilter(FIRMultiChannelFilter&& other) noexcept
    : config(std::move(other.config)),
      samplingRate(other.samplingRate),
      channelFilters(std::exchange(other.channelFilters, {})) {}

FIRMultiChannelFilter& FIRMultiChannelFilter::operator=(const FIRMultiChannelFilter& other) {
    if (this != &other) {
        config = other.config;
        samplingRate = other.samplingRate;
    }
    channelFilters.clear();
    channelFilters = createFilter(config);
    return *this;
}

FIRMultiChannelFilter& FIRMultiChannelFilter::operator=(FIRMultiChannelFilter&& other) noexcept {
    if (this != &other) {
        config = std::move(other.config);
        samplingRate = other.samplingRate;
        channelFilters = std::exchange(other.channelFilters, {});
    }
    return *this;
}

FIRMultiChannelFilter::~FIRMultiChannelFilter() = default;

FIRMultiChannelFilter::Filters FIRMultiChannelFilter::createFilter(const TransversalFilterConfig& cfg) const {
    return designTransversalFilters(cfg, samplingRate);
}

void FIRMultiChannelFilter::filterSamples(const SampleMatrix& input, SampleMatrix& output) {
    bank::filterInto(channelFilters, input, output, bank::kChannelCountText);
}

void FIRMultiChannelFilter::filterSamples(const FloatSampleMatrix& input, FloatSampleMatrix& output) {
    bank::filterInto(channelFilters, input, output, bank::kChannelFilterCountText);
}

SampleMatrix FIRMultiChannelFilter::filterSamples(const SampleMatrix& input) {
    return bank::filterReturning(channelFilters, input);
}

FloatSampleMatrix FIRMultiChannelFilter::filterSamples(const FloatSampleMatrix& input) {
    return bank::filterReturning(channelFilters, input);
}

FilterResponses FIRMultiChannelFilter::calculateFreqResponses() const {
    const Filters fresh = createFilter(config);
    return measureFrequencyResponses(fresh.empty() ? nullptr : fresh.front().get(), samplingRate);
}

FilterDetails FIRMultiChannelFilter::getFilterDetails() const {
    return describeTransversal(config, calculateFreqResponses());
}

}  // namespace Filtering

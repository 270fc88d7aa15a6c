/*
 * Turns a recursive configuration into one set of channel filters and into a descriptive record.
 * The design function picks the factory call that fits the configuration, and both functions are
 * plugged into the bank templates through RecursiveBankKind. The templates are instantiated here
 * for that kind.
 */
#include "core/filtering/iir_multi_channel_filter.hpp"

#include <utility>

#include "core/filtering/channel_bank_definitions.hpp"
#include "core/filtering/filter_responses.hpp"
#include "core/filtering/recursive_filter_factory.hpp"

namespace Filtering {

std::vector<std::unique_ptr<FilterInterface>> designRecursiveFilters(const RecursiveFilterConfig& config,
                                                                     double samplingRate) {
    // Tested first, so a custom configuration is built from its coefficients alone and its family,
    // order and cutoff have no effect.
    if (config.isCustom) {
        return createCustomFilter(config.numChannels, config.sosCoeffs);
    }
    // This family is designed from a Q factor; the call below passes order and ripple instead.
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

// Supplies the code that the header's extern template declaration promises to other sources.
template class ChannelBank<RecursiveBankKind>;
template class ChannelCascadeBank<RecursiveBankKind>;

}  // namespace Filtering

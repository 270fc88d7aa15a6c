/*
 * Turns one transversal configuration into a set of filters, one design call per configuration,
 * and packs a configuration with its measured responses into a details record. Both functions are
 * handed to the bank templates through TransversalBankKind, so the single and the cascaded bank
 * design and describe in the same way.
 */
#include "core/filtering/fir_multi_channel_filter.hpp"

#include <utility>

#include "core/filtering/channel_bank_definitions.hpp"
#include "core/filtering/filter_responses.hpp"
#include "core/filtering/fir_design.hpp"
#include "core/filtering/transversal_filter_factory.hpp"

namespace Filtering {

std::vector<std::unique_ptr<FilterInterface>> designTransversalFilters(const TransversalFilterConfig& config,
                                                                       double samplingRate) {
    const TransversalFilterFactory& factory = TransversalFilterFactory::instance();
    const bool single = isSingleTransitionType(config.type);
    // Tested first, so a custom configuration uses only its coefficients and channel count;
    // window, type and frequencies play no part in its design.
    if (config.isCustom) {
        return factory.createCustomFilter(config.numChannels, config.coeffs);
    }
    if (config.windowType == FIRWindowType::KAISER) {
        if (single) {
            // The Kaiser calls pass ripple and transWidth and leave numTaps unused, since the
            // length follows from those two.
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

// The headers declare these instantiations extern, so the template members are generated here once
// for the users of those headers; removing either line would leave its bank without definitions at
// link time.
template class ChannelBank<TransversalBankKind>;
template class ChannelCascadeBank<TransversalBankKind>;

}  // namespace Filtering

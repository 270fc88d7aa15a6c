#include "core/filtering/iir_multi_channel_filter.hpp"

#include <limits>
#include <utility>

#include "core/filtering/filter_responses.hpp"
#include "core/filtering/recursive_filter_factory.hpp"

namespace Filtering {

std::vector<std::unique_ptr<FilterInterface>> designRecursiveFilters(const RecursiveFilterConfig& config,
                                                                     double samplingRate) {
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

}  // namespace Filtering

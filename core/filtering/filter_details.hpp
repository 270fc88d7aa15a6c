#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/filtering/filter_configs.hpp"

namespace Filtering {

// Measured responses of one designed filter.
struct FilterResponses {
    std::vector<double> magnitudeResponse;  // dB at each frequency
    std::vector<double> groupDelay;         // seconds, one element fewer than frequencies
    std::vector<double> frequencies;        // Hz
};

// Description of one configured filter; only the configuration of the bank's own kind is meaningful.
struct FilterDetails {
    FilterResponses responses;
    RecursiveFilterConfig recursiveConfig;
    TransversalFilterConfig transversalConfig;
    std::map<std::string, std::string> units;       // quantity name -> unit text
    std::map<std::string, std::string> properties;  // property name -> value name
};

}  // namespace Filtering

/*
 * Holds the fixed band table and finds which spectrum bins fall into a band.
 */
#include "core/nodes/spectralpower/frequency_bands.hpp"

const std::map<std::string, FrequencyBand>& frequencyBands() {
    static const std::map<std::string, FrequencyBand> bands{
        {"delta", {0.1, 4.0}}, {"theta", {4.0, 8.0}}, {"alpha", {8.0, 13.0}},
        {"beta", {13.0, 32.0}}, {"gamma", {32.0, 125.0}},
    };
    return bands;
}

std::pair<int32_t, int32_t> getIndexRange(const std::vector<double>& frequencies, const FrequencyBand& band) {
    if (frequencies.empty()) return {-1, -1};
    const auto n = static_cast<int32_t>(frequencies.size());
    int32_t start = -1;
    for (int32_t i = 0; i < n; ++i) {
        const double f = frequencies[static_cast<std::size_t>(i)];
        // With bins at 0, 1, 2, 3, 4 and 5 Hz, delta gives start 1 and end 5. The 4 Hz bin counts
        // for theta too, since both edges are inclusive.
        if (start < 0 && f >= band.lower) start = i;
        if (f > band.upper) return {start, i};
    }
    return {start, n - 1};
}

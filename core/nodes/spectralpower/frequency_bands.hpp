#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One EEG frequency band, edges in Hz.
struct FrequencyBand {
    double lower;
    double upper;
};

// delta, theta, alpha, beta and gamma, visited in name order (alpha, beta, delta, gamma, theta).
const std::map<std::string, FrequencyBand>& frequencyBands();

// Bins [start, end) of the band, walking the bins in order: start is the first bin at or above
// the lower edge (-1 if none before the walk stops), end the first bin above the upper edge (where
// the walk stops; it may be start itself), or the last bin when none is above it; (-1, -1)
// without bins.
__attribute__((visibility("default"))) std::pair<int32_t, int32_t> getIndexRange(
    const std::vector<double>& frequencies, const FrequencyBand& band);

#pragma once

#include <memory>
#include <vector>

#include "core/filtering/filter_interface.hpp"
#include "core/filtering/filter_types.hpp"

namespace Filtering {

// Builds one Fir per channel, each with its own delay line; every channel runs the whole design
// (so design messages repeat once per channel). A channel count below 1 yields an empty vector.
class TransversalFilterFactory {
public:
    using Filters = std::vector<std::unique_ptr<FilterInterface>>;

    static TransversalFilterFactory& instance();

    Filters createCustomFilter(int channels, const std::vector<double>& coeffs) const;
    Filters createTransversalFilter(int channels, double samplingRate, int taps, double transFreq,
                                    FIRWindowType window, FilterType type) const;
    Filters createTransversalFilter(int channels, double samplingRate, int taps, double transFreq1,
                                    double transFreq2, FIRWindowType window, FilterType type) const;
    Filters createTransversalFilter(int channels, double samplingRate, double ripple, double transWidth,
                                    double transFreq, FIRWindowType window, FilterType type) const;
    Filters createTransversalFilter(int channels, double samplingRate, double ripple, double transWidth,
                                    double transFreq1, double transFreq2, FIRWindowType window,
                                    FilterType type) const;

private:
    TransversalFilterFactory() = default;
};

}  // namespace Filtering

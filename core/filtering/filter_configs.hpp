#pragma once

#include <cstdint>
#include <vector>

#include "core/filtering/filter_types.hpp"

namespace Filtering {

// One recursive (IIR) design. Frequencies in Hz; the factories divide them by the sampling rate.
struct RecursiveFilterConfig {
    bool isCustom = false;             // true: the cascade of sosCoeffs, the design fields are ignored
    std::int32_t numChannels = 1;      // identical filters, one per channel
    IIRFamilyType family = IIRFamilyType::butterworth;
    FilterType type = FilterType::lowpass;
    std::int32_t order = 4;            // ignored by rbj
    double cutOff = 50.0;              // cut-off, or centre of band designs
    double bandwidth = -1.0;           // band width; negative means "not given"
    double ripple = 1.0;               // dB: pass-band ripple (chebyshev1), stop-band attenuation (chebyshev2)
    double qFactor = 0.707;            // rbj low-pass and high-pass
    std::vector<std::vector<double>> sosCoeffs;  // rows of b0, b1, b2, a0, a1, a2
};

// One transversal (FIR) design. Every field starts at the transversal node's starting value,
// so a record never carries uninitialised numbers.
struct TransversalFilterConfig {
    bool isCustom = false;             // true: the taps are coeffs
    std::int32_t numChannels = 1;
    FIRWindowType windowType = FIRWindowType::HAMMING;
    FilterType type = FilterType::lowpass;
    std::vector<double> coeffs;        // taps of a custom filter
    std::int32_t numTaps = 64;         // taps of a non-Kaiser design
    double transFreq1 = 50.0;          // Hz; lower edge of band designs
    double transFreq2 = 100.0;         // Hz; upper edge of band designs
    double ripple = 0.5;               // Kaiser ripple as a linear amplitude ratio
    double transWidth = 10.0;          // Hz; Kaiser transition width
};

}  // namespace Filtering

#pragma once

#include <cstdint>

namespace Filtering {

// Recursive design families.
enum class IIRFamilyType : std::int32_t {
    rbj = 0,
    butterworth = 1,
    chebyshev1 = 2,
    chebyshev2 = 3,
};

// Response types shared by recursive and transversal designs.
enum class FilterType : std::int32_t {
    lowpass = 0,
    highpass = 1,
    bandpass = 2,
    bandstop = 3,
};

// Windows of the transversal designs; KAISER selects the Kaiser design.
enum class FIRWindowType : std::int32_t {
    RECTANGULAR = 0,
    BARTLETT = 1,
    HANNING = 2,
    HAMMING = 3,
    BLACKMAN = 4,
    KAISER = 5,
};

}  // namespace Filtering

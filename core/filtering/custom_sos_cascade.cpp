/*
 * Loads a cascade from a flat array that must hold six doubles per section; section 2 starts at
 * index 12.
 */
#include "core/filtering/custom_sos_cascade.hpp"

namespace Filtering::Custom {

SOSCascade::SOSCascade(int numSections, const double* coeffs) : CascadeStages(numSections) {
    Biquad* stages = getStageArray();
    for (int i = 0; i < numSections; ++i) {
        const double* c = coeffs + 6 * i;
        // The denominator goes in first, although the array stores the numerator first.
        stages[i].setCoefficients(c[3], c[4], c[5], c[0], c[1], c[2]);
    }
}

}  // namespace Filtering::Custom

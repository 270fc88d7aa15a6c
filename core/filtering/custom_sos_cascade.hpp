#pragma once

#include "core/filtering/cascade.hpp"
#include "core/filtering/filter_interface.hpp"

namespace Filtering::Custom {

// A cascade of given sections, each six doubles b0, b1, b2, a0, a1, a2 normalised by its own a0;
// no gain normalisation.
class SOSCascade : public CascadeStages, public FilterInterface {
public:
    SOSCascade(int numSections, const double* coeffs);
    double filterSample(double x) override { return process(x); }
};

}  // namespace Filtering::Custom

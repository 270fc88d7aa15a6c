#pragma once

#include "core/filtering/layout.hpp"

namespace Filtering::detail {

// Poles and zeros of the Chebyshev analog low shelf (shared by both Chebyshev families).
void designChebyshevLowShelf(LayoutBase& layout, int numPoles, double gainDb, double rippleDb);

}  // namespace Filtering::detail

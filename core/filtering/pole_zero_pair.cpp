/*
 * Checks that single roots are real and that two roots can form a second-order section with real
 * coefficients.
 */
#include "core/filtering/pole_zero_pair.hpp"

#include <stdexcept>

namespace Filtering {

ComplexPair::ComplexPair(const complex_t& c1) : first(c1), second(0.0, 0.0) {
    if (c1.imag() != 0.0) {
        throw std::invalid_argument("A single complex number needs to be real.");
    }
}

bool ComplexPair::isMatchedPair() const {
    if (first.imag() != 0.0) {
        return second.real() == first.real() && second.imag() == -first.imag();
    }
    // Zeros are refused here; isSinglePole reads zero second members as first order.
    return second.imag() == 0.0 && second.real() != 0.0 && first.real() != 0.0;
}

PoleZeroPair::PoleZeroPair(const complex_t& p, const complex_t& z) : poles(p), zeros(z) {}

}  // namespace Filtering

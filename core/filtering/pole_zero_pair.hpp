#pragma once

#include <complex>
#include <limits>

namespace Filtering {

using complex_t = std::complex<double>;

// A pole or zero at infinity.
inline const complex_t kInfinity{std::numeric_limits<double>::infinity(), 0.0};

inline bool isInfinity(const complex_t& c) { return c == kInfinity; }
inline bool hasNaN(const complex_t& c) { return std::isnan(c.real()) || std::isnan(c.imag()); }

// Two complex numbers; built from one number it must be real and the second is 0.
struct ComplexPair {
    complex_t first{0.0, 0.0};
    complex_t second{0.0, 0.0};

    ComplexPair() = default;
    explicit ComplexPair(const complex_t& c1);  // throws unless c1 is real
    ComplexPair(const complex_t& c1, const complex_t& c2) : first(c1), second(c2) {}

    // Exact conjugates, or two non-zero reals.
    bool isMatchedPair() const;
    bool isReal() const { return first.imag() == 0.0 && second.imag() == 0.0; }
};

// Poles, then zeros: pole 1, pole 2, zero 1, zero 2.
struct PoleZeroPair {
    ComplexPair poles;
    ComplexPair zeros;

    PoleZeroPair() = default;
    PoleZeroPair(const complex_t& p, const complex_t& z);  // first-order; pole tested first
    PoleZeroPair(const complex_t& p1, const complex_t& z1, const complex_t& p2, const complex_t& z2)
        : poles(p1, p2), zeros(z1, z2) {}

    bool isSinglePole() const { return poles.second == complex_t(0.0, 0.0) && zeros.second == complex_t(0.0, 0.0); }
};

}  // namespace Filtering

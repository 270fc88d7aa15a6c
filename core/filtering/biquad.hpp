#pragma once

#include <vector>

#include "core/filtering/pole_zero_pair.hpp"

namespace Filtering {

class Biquad;

// e^-jw and e^-2jw at a normalised frequency: the terms a section's response is made of.
struct DelayTerms {
    complex_t z1;
    complex_t z2;
    explicit DelayTerms(double normalizedFrequency);
};

// True when 1 + a1 z^-1 + a2 z^-2 has both roots inside or on the unit circle (to rounding).
bool polesWithinUnitCircle(double a1, double a2);

// A biquad factored into poles, zeros and the ratio of its leading coefficients.
struct BiquadPoleState : PoleZeroPair {
    double gain = 1.0;

    BiquadPoleState() = default;
    explicit BiquadPoleState(const Biquad& s);
};

// One second-order section, stored normalised by a0:
// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
class Biquad {
public:
    Biquad() = default;  // the identity section

    double getA0() const { return m_a0; }
    double getA1() const { return m_a1; }
    double getA2() const { return m_a2; }
    double getB0() const { return m_b0; }
    double getB1() const { return m_b1; }
    double getB2() const { return m_b2; }

    complex_t response(double normalizedFrequency) const;
    complex_t numerator(const DelayTerms& z) const { return m_b0 + m_b1 * z.z1 + m_b2 * z.z2; }
    complex_t denominator(const DelayTerms& z) const { return 1.0 + m_a1 * z.z1 + m_a2 * z.z2; }
    // Every coefficient finite and no pole outside the unit circle: its state cannot run away.
    bool isStable() const;
    std::vector<PoleZeroPair> getPoleZeros() const;

    void setCoefficients(double a0, double a1, double a2, double b0, double b1, double b2);
    void setOnePole(complex_t pole, complex_t zero);
    void setTwoPole(complex_t pole1, complex_t zero1, complex_t pole2, complex_t zero2);
    void setPoleZeroForm(const BiquadPoleState& bps);
    void setIdentity();
    void applyScale(double scale);

private:
    // Kept in this order: a0 as given, then the normalised values.
    double m_a0 = 1.0;
    double m_a1 = 0.0;
    double m_a2 = 0.0;
    double m_b1 = 0.0;
    double m_b2 = 0.0;
    double m_b0 = 1.0;

    friend class CascadeStages;
};

}  // namespace Filtering

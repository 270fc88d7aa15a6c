#pragma once

#include <vector>

#include "core/filtering/pole_zero_pair.hpp"

namespace Filtering {

class Layout;

// A pole/zero layout over storage it does not own; slot i holds poles 2i and 2i+1.
class LayoutBase {
public:
    LayoutBase() = default;

    void setStorage(Layout& storage);
    void reset() { m_numPoles = 0; }

    int getNumPoles() const { return m_numPoles; }
    int getMaxPoles() const { return m_maxPoles; }

    // First-order pair: the layout must hold an even number of poles.
    void add(const complex_t& pole, const complex_t& zero);
    // The pole and zero with their conjugates.
    void addPoleZeroConjugatePairs(const complex_t& pole, const complex_t& zero);
    // A second-order pair taken unchanged; both pairs must be matched.
    void add(const ComplexPair& poles, const ComplexPair& zeros);

    const PoleZeroPair& getPair(int pairIndex) const;
    const PoleZeroPair& operator[](int pairIndex) const { return getPair(pairIndex); }

    double getNormalW() const { return m_normalW; }
    double getNormalGain() const { return m_normalGain; }
    void setNormal(double w, double g) {
        m_normalW = w;
        m_normalGain = g;
    }

private:
    void checkRoom(int morePoles) const;

    int m_numPoles = 0;
    int m_maxPoles = 0;
    PoleZeroPair* m_pair = nullptr;
    double m_normalW = 0.0;
    double m_normalGain = 1.0;
};

// Owned, zero-filled storage for a layout of a given capacity in poles.
class Layout {
public:
    explicit Layout(int maxPoles);
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;

    int getMaxPoles() const { return m_maxPoles; }
    PoleZeroPair* getPairs() { return m_pairs.data(); }

private:
    int m_maxPoles;
    std::vector<PoleZeroPair> m_pairs;
};

}  // namespace Filtering

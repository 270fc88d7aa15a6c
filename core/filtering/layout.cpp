/*
 * Stores poles and zeros two to a slot in storage that a separate Layout owns. Each add validates
 * its input and the remaining room before it writes, so a throw leaves the layout as it was. A
 * first-order pair makes the count odd and must therefore come last.
 */
#include "core/filtering/layout.hpp"

#include <stdexcept>

namespace Filtering {

// Keeps a raw pointer into storage, which must outlive this layout. The normalisation values stay
// as they were.
void LayoutBase::setStorage(Layout& storage) {
    m_numPoles = 0;
    m_maxPoles = storage.getMaxPoles();
    m_pair = storage.getPairs();
}

// Adds beyond the capacity are refused so that a layout never writes outside its slots.
void LayoutBase::checkRoom(int morePoles) const {
    // With capacity 3 and 2 poles held, one more fits but two are refused. Before setStorage the
    // capacity is 0, so the null slot pointer is not written through.
    if (m_numPoles + morePoles > m_maxPoles) {
        throw std::invalid_argument("Number of poles is larger than the layout capacity.");
    }
}

void LayoutBase::add(const complex_t& pole, const complex_t& zero) {
    // An odd count means the last slot is half used: with 3 poles, 3 / 2 = 1 would overwrite the
    // slot holding the first-order pair.
    if (m_numPoles & 1) throw std::invalid_argument("Can't add 2nd order after a 1st order filter.");
    if (hasNaN(pole)) throw std::invalid_argument("Pole to add is NaN.");
    if (hasNaN(zero)) throw std::invalid_argument("Zero to add is NaN.");
    const PoleZeroPair pair(pole, zero);  // throws unless both are real
    checkRoom(1);
    m_pair[m_numPoles / 2] = pair;
    ++m_numPoles;
}

void LayoutBase::addPoleZeroConjugatePairs(const complex_t& pole, const complex_t& zero) {
    if (m_numPoles & 1) throw std::invalid_argument("Can't add 2nd order after a 1st order filter.");
    if (hasNaN(pole)) throw std::invalid_argument("Pole to add is NaN.");
    if (hasNaN(zero)) throw std::invalid_argument("Zero to add is NaN.");
    checkRoom(2);
    m_pair[m_numPoles / 2] = PoleZeroPair(pole, zero, std::conj(pole), std::conj(zero));
    m_numPoles += 2;
}

void LayoutBase::add(const ComplexPair& poles, const ComplexPair& zeros) {
    if (m_numPoles & 1) throw std::invalid_argument("Can't add 2nd order after a 1st order filter.");
    if (!poles.isMatchedPair()) throw std::invalid_argument("Poles not complex conjugate.");
    if (!zeros.isMatchedPair()) throw std::invalid_argument("Zeros not complex conjugate.");
    checkRoom(2);
    m_pair[m_numPoles / 2] = PoleZeroPair(poles.first, zeros.first, poles.second, zeros.second);
    m_numPoles += 2;
}

const PoleZeroPair& LayoutBase::getPair(int pairIndex) const {
    // Rounds up so the half-used slot counts: 3 poles allow indexes 0 and 1.
    if (pairIndex < 0 || pairIndex >= (m_numPoles + 1) / 2) {
        throw std::invalid_argument("Pair index out of bounds.");
    }
    return m_pair[pairIndex];
}

Layout::Layout(int maxPoles) : m_maxPoles(maxPoles) {
    if (maxPoles < 0) {
        throw std::invalid_argument("Layout capacity is negative.");
    }
    m_pairs.resize(static_cast<std::size_t>((maxPoles + 1) / 2));
}

}  // namespace Filtering

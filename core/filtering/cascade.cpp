#include "core/filtering/cascade.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Filtering {

complex_t Cascade::response(double normalizedFrequency) const {
    const double w = 2.0 * std::numbers::pi * normalizedFrequency;
    const complex_t czn1 = std::polar(1.0, -w);
    const complex_t czn2 = std::polar(1.0, -2.0 * w);
    complex_t ch(1.0, 0.0);
    complex_t cbot(1.0, 0.0);
    for (int i = 0; i < m_numStages; ++i) {
        const Biquad& stage = m_stageArray[i];
        ch *= stage.getB0() + stage.getB1() * czn1 + stage.getB2() * czn2;
        cbot *= 1.0 + stage.getA1() * czn1 + stage.getA2() * czn2;
    }
    return ch / cbot;
}

std::vector<PoleZeroPair> Cascade::getPoleZeros() const {
    std::vector<PoleZeroPair> vpz;
    vpz.reserve(static_cast<std::size_t>(m_numStages));
    for (int i = 0; i < m_numStages; ++i) {
        const BiquadPoleState bps(m_stageArray[i]);
        vpz.emplace_back(bps.poles.first, bps.zeros.first, bps.poles.second, bps.zeros.second);
    }
    return vpz;
}

void Cascade::applyScale(double scale) {
    if (m_numStages < 1) return;
    m_stageArray[0].applyScale(scale);
}

void Cascade::setCascadeStorage(const Storage& storage) {
    m_numStages = 0;
    m_maxStages = storage.maxStages;
    m_stageArray = storage.stageArray;
}

void Cascade::setLayout(const LayoutBase& proto) {
    const int numPoles = proto.getNumPoles();
    const int n = (numPoles + 1) / 2;
    if (n > m_maxStages) {
        throw std::invalid_argument("Number of stages is larger than the max stages.");
    }
    m_numStages = n;
    for (int i = 0; i < m_maxStages; ++i) {
        m_stageArray[i].setIdentity();
    }
    for (int i = 0; i < n; ++i) {
        const PoleZeroPair& p = proto[i];
        if (p.isSinglePole()) {
            m_stageArray[i].setOnePole(p.poles.first, p.zeros.first);
        } else {
            m_stageArray[i].setTwoPole(p.poles.first, p.zeros.first, p.poles.second, p.zeros.second);
        }
    }
    if (n >= 1) {
        const complex_t h = response(proto.getNormalW() / (2.0 * std::numbers::pi));
        applyScale(proto.getNormalGain() / std::hypot(h.real(), h.imag()));
    }
}

CascadeStages::CascadeStages(int stageCount) {
    if (stageCount < 0) {
        throw std::invalid_argument("Number of stages is negative.");
    }
    m_stages.resize(static_cast<std::size_t>(stageCount));
    m_states.resize(static_cast<std::size_t>(stageCount));
}

}  // namespace Filtering

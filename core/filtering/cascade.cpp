#include "core/filtering/cascade.hpp"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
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

bool CascadeStages::processPair(CascadeStages& p, CascadeStages& q, const double* xp, const double* xq, double* yp,
                                double* yq, std::size_t n) {
    const std::size_t stages = p.m_stages.size();
    if (q.m_stages.size() != stages || stages > static_cast<std::size_t>(kMaxLockstepStages)) return false;
#if defined(__SSE2__)
    // Coefficients and states interleaved lane by lane: lane 0 is p, lane 1 is q.
    __m128d a1[kMaxLockstepStages], a2[kMaxLockstepStages], b0[kMaxLockstepStages], b1[kMaxLockstepStages],
        b2[kMaxLockstepStages], v1[kMaxLockstepStages], v2[kMaxLockstepStages];
    for (std::size_t s = 0; s < stages; ++s) {
        const Biquad& sp = p.m_stages[s];
        const Biquad& sq = q.m_stages[s];
        a1[s] = _mm_set_pd(sq.m_a1, sp.m_a1);
        a2[s] = _mm_set_pd(sq.m_a2, sp.m_a2);
        b0[s] = _mm_set_pd(sq.m_b0, sp.m_b0);
        b1[s] = _mm_set_pd(sq.m_b1, sp.m_b1);
        b2[s] = _mm_set_pd(sq.m_b2, sp.m_b2);
        v1[s] = _mm_set_pd(q.m_states[s].m_v1, p.m_states[s].m_v1);
        v2[s] = _mm_set_pd(q.m_states[s].m_v2, p.m_states[s].m_v2);
    }
    for (std::size_t i = 0; i < n; ++i) {
        __m128d x = _mm_set_pd(xq[i], xp[i]);
        for (std::size_t s = 0; s < stages; ++s) {
            const __m128d w1 = v1[s];
            const __m128d w2 = v2[s];
            const __m128d w = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(a1[s], w1)), _mm_mul_pd(a2[s], w2));
            x = _mm_add_pd(_mm_add_pd(_mm_mul_pd(b0[s], w), _mm_mul_pd(b1[s], w1)), _mm_mul_pd(b2[s], w2));
            v2[s] = w1;
            v1[s] = w;
        }
        _mm_storel_pd(yp + i, x);
        _mm_storeh_pd(yq + i, x);
    }
    for (std::size_t s = 0; s < stages; ++s) {
        _mm_storel_pd(&p.m_states[s].m_v1, v1[s]);
        _mm_storeh_pd(&q.m_states[s].m_v1, v1[s]);
        _mm_storel_pd(&p.m_states[s].m_v2, v2[s]);
        _mm_storeh_pd(&q.m_states[s].m_v2, v2[s]);
    }
#else
    for (std::size_t i = 0; i < n; ++i) {
        yp[i] = p.process(xp[i]);
        yq[i] = q.process(xq[i]);
    }
#endif
    return true;
}

}  // namespace Filtering

#include "core/filtering/cascade.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace Filtering {

complex_t Cascade::response(double normalizedFrequency) const {
    const DelayTerms z(normalizedFrequency);
    complex_t ch(1.0, 0.0);
    complex_t cbot(1.0, 0.0);
    for (int i = 0; i < m_numStages; ++i) {
        ch *= m_stageArray[i].numerator(z);
        cbot *= m_stageArray[i].denominator(z);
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

namespace {

// Two lanes in the compiler's generic vector extension: element-wise IEEE arithmetic, the same
// operations as on single doubles.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));

// Cascades run in pairs of lanes, P pairs at a time. The block goes through in chunks: a chunk is
// gathered into lane order, passes every stage in turn (each stage over the whole chunk, so the P
// pairs' independent recurrences overlap), and is scattered back. Each stage sees the same input
// sequence as in process(), so the results are the same bit for bit.
template <std::size_t P>
void runLanes(std::vector<Biquad>* const* stages, std::vector<DirectFormII>* const* states, const double* const* x,
              double* const* y, std::size_t n) {
    constexpr std::size_t kMax = CascadeStages::kMaxLockstepStages;
    constexpr std::size_t kChunk = 64;
    const std::size_t count = stages[0]->size();
    Pair a1[kMax][P], a2[kMax][P], b0[kMax][P], b1[kMax][P], b2[kMax][P], v1[kMax][P], v2[kMax][P];
    for (std::size_t s = 0; s < count; ++s) {
        for (std::size_t p = 0; p < P; ++p) {
            for (std::size_t l = 0; l < 2; ++l) {
                const Biquad& b = (*stages[2 * p + l])[s];
                const DirectFormII& st = (*states[2 * p + l])[s];
                a1[s][p][l] = b.getA1();
                a2[s][p][l] = b.getA2();
                b0[s][p][l] = b.getB0();
                b1[s][p][l] = b.getB1();
                b2[s][p][l] = b.getB2();
                v1[s][p][l] = st.m_v1;
                v2[s][p][l] = st.m_v2;
            }
        }
    }
    Pair chunk[kChunk][P];
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t m = std::min(kChunk, n - start);
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t p = 0; p < P; ++p) {
                chunk[i][p] = Pair{x[2 * p][start + i], x[2 * p + 1][start + i]};
            }
        }
        for (std::size_t s = 0; s < count; ++s) {
            // The stage's coefficients and states in locals, so that they live in registers.
            Pair c1[P], c2[P], d0[P], d1[P], d2[P], w1[P], w2[P];
            for (std::size_t p = 0; p < P; ++p) {
                c1[p] = a1[s][p];
                c2[p] = a2[s][p];
                d0[p] = b0[s][p];
                d1[p] = b1[s][p];
                d2[p] = b2[s][p];
                w1[p] = v1[s][p];
                w2[p] = v2[s][p];
            }
            for (std::size_t i = 0; i < m; ++i) {
#pragma GCC unroll 4
                for (std::size_t p = 0; p < P; ++p) {
                    CascadeStages::step(chunk[i][p], c1[p], c2[p], d0[p], d1[p], d2[p], w1[p], w2[p]);
                }
            }
            for (std::size_t p = 0; p < P; ++p) {
                v1[s][p] = w1[p];
                v2[s][p] = w2[p];
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t p = 0; p < P; ++p) {
                y[2 * p][start + i] = chunk[i][p][0];
                y[2 * p + 1][start + i] = chunk[i][p][1];
            }
        }
    }
    for (std::size_t s = 0; s < count; ++s) {
        for (std::size_t p = 0; p < P; ++p) {
            for (std::size_t l = 0; l < 2; ++l) {
                (*states[2 * p + l])[s].m_v1 = v1[s][p][l];
                (*states[2 * p + l])[s].m_v2 = v2[s][p][l];
            }
        }
    }
}

}  // namespace

bool CascadeStages::isStable() const {
    return std::all_of(m_stages.begin(), m_stages.end(), [](const Biquad& b) { return b.isStable(); });
}

bool CascadeStages::processLanes(CascadeStages* const* cascades, std::size_t lanes, const double* const* x,
                                 double* const* y, std::size_t n) {
    if (lanes != 2 && lanes != 4 && lanes != kMaxLanes) return false;
    const std::size_t count = cascades[0]->m_stages.size();
    if (count > static_cast<std::size_t>(kMaxLockstepStages)) return false;
    std::vector<Biquad>* stages[kMaxLanes];
    std::vector<DirectFormII>* states[kMaxLanes];
    for (std::size_t l = 0; l < lanes; ++l) {
        if (cascades[l]->m_stages.size() != count) return false;
        stages[l] = &cascades[l]->m_stages;
        states[l] = &cascades[l]->m_states;
    }
    if (lanes == 2) {
        runLanes<1>(stages, states, x, y, n);
    } else if (lanes == 4) {
        runLanes<2>(stages, states, x, y, n);
    } else {
        runLanes<kMaxLanes / 2>(stages, states, x, y, n);
    }
    return true;
}

}  // namespace Filtering

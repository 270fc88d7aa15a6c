/*
 * Turns a pole-zero layout into normalised second-order stages and runs such stages over samples,
 * one cascade alone or several in lockstep. Cascade works on a stage array it is lent:
 * setCascadeStorage() must come before setLayout(), which fills the stages and scales the first.
 * CascadeStages owns stages and delay values. CascadeLanes copies the coefficients of 2, 4 or 8
 * cascades into one interleaved buffer and moves their delay values into another that they share
 * from then on, so block and single-sample processing continue from the same state.
 */
#include "core/filtering/cascade.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace Filtering {

complex_t Cascade::response(double normalizedFrequency) const {
    const DelayTerms z(normalizedFrequency);
    complex_t ch(1.0, 0.0);
    complex_t cbot(1.0, 0.0);
    // Numerators and denominators are multiplied up separately, so there is a single complex
    // division at the end; with no stages the result is 1.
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
    // The array may still be null here. Scaling one stage is enough, because the chain's response
    // is the product of its stages.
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
    // Rounded up, so 5 poles take 3 stages, the last holding the single pole. The capacity is
    // checked before any stage is touched.
    const int n = (numPoles + 1) / 2;
    if (n > m_maxStages) {
        throw std::invalid_argument("Number of stages is larger than the max stages.");
    }
    m_numStages = n;
    // The whole capacity is reset, not just n stages: CascadeStages::process() runs every stage it
    // holds, so those beyond the layout must pass the signal unchanged.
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
        // The layout's angular frequency becomes a fraction of the sample rate, pi giving 0.5. If
        // the magnitude there is 4 and the wanted gain 1, the first stage is scaled by 0.25. This
        // needs m_numStages and the stages already set, as response() reads both.
        const complex_t h = response(proto.getNormalW() / (2.0 * std::numbers::pi));
        applyScale(proto.getNormalGain() / std::hypot(h.real(), h.imag()));
    }
}

namespace {

// The deleter is passed on explicitly, since a plain shared_ptr would release the aligned memory
// with delete[].
std::shared_ptr<double[]> sharedZeroedDoubles(std::size_t n) {
    return std::shared_ptr<double[]>(zeroedDoubles(n).release(), AlignedFree{});
}

}  // namespace

CascadeStages::CascadeStages(int stageCount) {
    // Tested before the cast below, which would turn a negative count into a huge size.
    if (stageCount < 0) {
        throw std::invalid_argument("Number of stages is negative.");
    }
    m_stages.resize(static_cast<std::size_t>(stageCount));
    m_stateBuffer = sharedZeroedDoubles(2 * m_stages.size());
    m_state = m_stateBuffer.get();
}

bool CascadeStages::isStable() const {
    return std::all_of(m_stages.begin(), m_stages.end(), [](const Biquad& b) { return b.isStable(); });
}

bool CascadeStages::processLanes(CascadeStages* const* cascades, std::size_t lanes, const double* const* x,
                                 double* const* y, std::size_t n) {
    // The group lives only for this call, but its state buffer does not: each cascade keeps a
    // share and goes on there. A CascadeLanes made earlier from the same cascades therefore no
    // longer shares their state.
    std::optional<CascadeLanes> group = CascadeLanes::of(cascades, lanes);
    if (!group) return false;
    group->run(x, y, n);
    return true;
}

namespace {

using cascade_lanes::kCoefficients;
using cascade_lanes::loadPair;
using cascade_lanes::Pair;
using cascade_lanes::runPairsShort;
using cascade_lanes::storePair;

// P pairs of lanes. The block goes through in chunks: a chunk is put into lane order, passes
// every stage in turn (each stage over the whole chunk, so the P pairs' independent recurrences
// overlap), and is put back. Each stage sees the same input sequence as in process(), so the
// results are the same bit for bit.
// X and Y index lanes, then samples: arrays of row pointers, or rows of samples.
template <std::size_t P, class X, class Y>
void runPairs(const double* coeffs, double* state, std::size_t stages, X x, Y y, std::size_t n) {
    constexpr std::size_t kChunk = 64;
    Pair chunk[kChunk][P];
    // A block of 150 samples goes through as chunks of 64, 64 and 22. Each chunk is read
    // completely before any of it is written, so x and y may be the same rows.
    for (std::size_t start = 0; start < n; start += kChunk) {
        const std::size_t m = std::min(kChunk, n - start);
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t p = 0; p < P; ++p) {
                chunk[i][p] = Pair{x[2 * p][start + i], x[2 * p + 1][start + i]};
            }
        }
        for (std::size_t s = 0; s < stages; ++s) {
            // The stage's coefficients and states in locals, so that they live in registers.
            const double* k = coeffs + s * kCoefficients * 2 * P;
            // With P = 2 there are 4 lanes, so a stage takes 8 state doubles and 20 coefficients;
            // pair p starts at offset 2p within each group of 4.
            double* v = state + s * 2 * 2 * P;
            Pair c1[P], c2[P], d0[P], d1[P], d2[P], w1[P], w2[P];
            for (std::size_t p = 0; p < P; ++p) {
                c1[p] = loadPair(k + 2 * p);
                c2[p] = loadPair(k + 2 * (P + p));
                d0[p] = loadPair(k + 2 * (2 * P + p));
                d1[p] = loadPair(k + 2 * (3 * P + p));
                d2[p] = loadPair(k + 2 * (4 * P + p));
                w1[p] = loadPair(v + 2 * p);
                w2[p] = loadPair(v + 2 * (P + p));
            }
            for (std::size_t i = 0; i < m; ++i) {
#pragma GCC unroll 4
                for (std::size_t p = 0; p < P; ++p) {
                    CascadeStages::step(chunk[i][p], c1[p], c2[p], d0[p], d1[p], d2[p], w1[p], w2[p]);
                }
            }
            // The locals must go back to the buffer before the next chunk, which loads its delay
            // values from there, as does CascadeStages::process().
            for (std::size_t p = 0; p < P; ++p) {
                storePair(v + 2 * p, w1[p]);
                storePair(v + 2 * (P + p), w2[p]);
            }
        }
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t p = 0; p < P; ++p) {
                y[2 * p][start + i] = chunk[i][p][0];
                y[2 * p + 1][start + i] = chunk[i][p][1];
            }
        }
    }
}

// Blocks up to this long go sample by sample.
constexpr std::size_t kShortBlock = 4;

template <std::size_t P, class X, class Y>
void runLanes(const double* coeffs, double* state, std::size_t stages, X x, Y y, std::size_t n) {
    // Both kernels apply the same step to each sample in the same stage order, so the threshold
    // affects speed and not results.
    if (n <= kShortBlock) {
        runPairsShort<P>(coeffs, state, stages, x, y, n);
    } else {
        runPairs<P>(coeffs, state, stages, x, y, n);
    }
}

template <class X, class Y>
void runAnyLanes(std::size_t lanes, const double* coeffs, double* state, std::size_t stages, X x, Y y,
                 std::size_t n) {
    if (lanes == 2) {
        runLanes<1>(coeffs, state, stages, x, y, n);
    } else if (lanes == 4) {
        runLanes<2>(coeffs, state, stages, x, y, n);
    } else {
        // Reached with eight lanes only, as CascadeLanes::of() admits no other count.
        runLanes<CascadeStages::kMaxLanes / 2>(coeffs, state, stages, x, y, n);
    }
}

}  // namespace

std::optional<CascadeLanes> CascadeLanes::of(CascadeStages* const* cascades, std::size_t lanes) {
    // This also rules out zero lanes before cascades[0] is read.
    if (lanes != 2 && lanes != 4 && lanes != CascadeStages::kMaxLanes) return std::nullopt;
    const std::size_t stages = cascades[0]->m_stages.size();
    if (stages > static_cast<std::size_t>(CascadeStages::kMaxLockstepStages)) return std::nullopt;
    for (std::size_t l = 0; l < lanes; ++l) {
        if (cascades[l]->m_stages.size() != stages) return std::nullopt;
    }
    CascadeLanes group;
    group.m_lanes = lanes;
    group.m_stages = stages;
    group.m_coeffs = zeroedDoubles(stages * kCoefficients * lanes);
    group.m_state = sharedZeroedDoubles(stages * 2 * lanes);
    for (std::size_t l = 0; l < lanes; ++l) {
        CascadeStages& c = *cascades[l];
        for (std::size_t s = 0; s < stages; ++s) {
            const Biquad& b = c.m_stages[s];
            // Values of one kind lie side by side across lanes. With 4 lanes, stage 1 of lane 2
            // has a1 at 1 * 5 * 4 + 2 = 22 and a2 at 26.
            double* k = group.m_coeffs.get() + s * kCoefficients * lanes + l;
            k[0] = b.getA1();
            k[lanes] = b.getA2();
            k[2 * lanes] = b.getB0();
            k[3 * lanes] = b.getB1();
            k[4 * lanes] = b.getB2();
            // getState() follows the cascade's current stride, so one that already lives in
            // another group's buffer is read correctly and carries its history over.
            const DirectFormII w = c.getState(static_cast<int>(s));
            double* v = group.m_state.get() + s * 2 * lanes + l;
            v[0] = w.m_v1;
            v[lanes] = w.m_v2;
        }
    }
    // Only now that nothing can fail do the cascades move over to the group's buffer.
    for (std::size_t l = 0; l < lanes; ++l) {
        CascadeStages& c = *cascades[l];
        c.m_stateBuffer = group.m_state;
        // Starting at l with a stride of lanes matches the layout filled above: for 4 lanes, stage
        // 1 of lane 2 finds its delay values at 10 and 14. Buffer, pointer and stride must change
        // together.
        c.m_state = group.m_state.get() + l;
        c.m_stateStride = lanes;
    }
    return group;
}

void CascadeLanes::run(const double* const* x, double* const* y, std::size_t n) const {
    runAnyLanes(m_lanes, m_coeffs.get(), m_state.get(), m_stages, x, y, n);
}

// Rows index like row pointers, so the same kernels serve; nothing is resized here.
void CascadeLanes::runRows(const std::vector<double>* x, std::vector<double>* y, std::size_t n) const {
    runAnyLanes(m_lanes, m_coeffs.get(), m_state.get(), m_stages, x, y, n);
}

}  // namespace Filtering

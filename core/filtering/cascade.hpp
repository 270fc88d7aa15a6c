#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/filtering/aligned_doubles.hpp"
#include "core/filtering/biquad.hpp"
#include "core/filtering/layout.hpp"

namespace Filtering {

// The stage view of a designed filter: turns a layout into stages and normalises the chain.
class Cascade {
public:
    struct Storage {
        int maxStages = 0;
        Biquad* stageArray = nullptr;
    };

    Cascade() = default;
    Cascade(const Cascade&) = delete;
    Cascade& operator=(const Cascade&) = delete;

    int getNumStages() const { return m_numStages; }
    int getMaxStages() const { return m_maxStages; }
    const Biquad& operator[](int index) const { return m_stageArray[index]; }

    // Product of the active stages' responses at a normalised frequency.
    complex_t response(double normalizedFrequency) const;
    std::vector<PoleZeroPair> getPoleZeros() const;

    void applyScale(double scale);
    void setCascadeStorage(const Storage& storage);
    void setLayout(const LayoutBase& proto);

private:
    int m_numStages = 0;
    int m_maxStages = 0;
    Biquad* m_stageArray = nullptr;
};

// Direct-form II delay values of one stage: w[n-1], then w[n-2].
struct DirectFormII {
    double m_v1 = 0.0;
    double m_v2 = 0.0;
};

// Owned processing storage: the stages with one direct-form II state each.
class CascadeStages {
public:
    explicit CascadeStages(int stageCount);
    CascadeStages(const CascadeStages&) = delete;
    CascadeStages& operator=(const CascadeStages&) = delete;

    int getStageCount() const { return static_cast<int>(m_stages.size()); }
    Biquad* getStageArray() { return m_stages.data(); }
    const Biquad& getStage(int index) const { return m_stages[static_cast<std::size_t>(index)]; }
    DirectFormII getState(int index) const {
        const double* v = m_state + 2 * static_cast<std::size_t>(index) * m_stateStride;
        return {v[0], v[m_stateStride]};
    }
    // Every stage stable (Biquad::isStable).
    bool isStable() const;

    // One sample through every stage of the capacity, in order.
    double process(double x) { return process(route(), x); }

    // Where process() finds the stages and their delay values, for a caller that keeps it beside
    // data of its own; it holds until the cascade joins a CascadeLanes group.
    struct Route {
        const Biquad* stages;
        const Biquad* end;
        double* state;
        std::size_t stride;
    };
    Route route() { return {m_stages.data(), m_stages.data() + m_stages.size(), m_state, m_stateStride}; }
    static double process(const Route& route, double x) {
        const std::size_t stride = route.stride;
        double* v = route.state;
        for (const Biquad* s = route.stages; s != route.end; ++s, v += 2 * stride) {
            step(x, s->m_a1, s->m_a2, s->m_b0, s->m_b1, s->m_b2, v[0], v[stride]);
        }
        return x;
    }

    // Runs `lanes` cascades of equal stage count side by side through a CascadeLanes group made for
    // the call (see there); returns false, doing nothing, when it cannot be made.
    static constexpr int kMaxLockstepStages = 64;
    static constexpr std::size_t kMaxLanes = 8;
    static bool processLanes(CascadeStages* const* cascades, std::size_t lanes, const double* const* x,
                             double* const* y, std::size_t n);

    // The direct-form II step of one stage, for a sample or a vector of lanes: x becomes the output.
    template <class V>
    static void step(V& x, const V& a1, const V& a2, const V& b0, const V& b1, const V& b2, V& v1, V& v2) {
        const V w1 = v1;
        const V w2 = v2;
        const V w = x - a1 * w1 - a2 * w2;
        x = b0 * w + b1 * w1 + b2 * w2;
        v2 = w1;
        v1 = w;
    }

private:
    friend class CascadeLanes;

    std::vector<Biquad> m_stages;
    // The delay values: w[n-1] of stage i at m_state[2 i k], w[n-2] at m_state[(2 i + 1) k], k being
    // m_stateStride. Held in a buffer of the cascade's own until a CascadeLanes group takes them
    // into its buffer, interleaved with its other lanes; the cascade keeps a share of that buffer
    // and goes on there.
    std::shared_ptr<double[]> m_stateBuffer;
    double* m_state = nullptr;
    std::size_t m_stateStride = 1;
};

// The lane kernels' common pieces, here so that a caller of single samples can have the short
// kernel inline.
namespace cascade_lanes {

// Two lanes in the compiler's generic vector extension: element-wise IEEE arithmetic, the same
// operations as on single doubles.
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));

inline constexpr std::size_t kCoefficients = 5;

// The buffers hold doubles: pairs are copied in and out rather than read through a cast pointer.
inline Pair loadPair(const double* at) {
    Pair v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

inline void storePair(double* at, const Pair& v) {
    std::memcpy(at, &v, sizeof v);
}

// P pairs of lanes through a few samples, over coefficients laid out [stage][a1, a2, b0, b1, b2]
// [lane] and states [stage][w[n-1], w[n-2]][lane]; X and Y index lanes, then samples (arrays of
// row pointers, or rows of samples). Sample by sample, each stage's coefficients and states read
// from the buffers where they lie, so that nothing is put into registers that a short block
// would not use again.
template <std::size_t P, class X, class Y>
inline void runPairsShort(const double* coeffs, double* state, std::size_t stages, X x, Y y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        Pair lanes[P];
        for (std::size_t p = 0; p < P; ++p) lanes[p] = Pair{x[2 * p][i], x[2 * p + 1][i]};
        const double* k = coeffs;
        double* v = state;
        for (std::size_t s = 0; s < stages; ++s, k += kCoefficients * 2 * P, v += 2 * 2 * P) {
#pragma GCC unroll 4
            for (std::size_t p = 0; p < P; ++p) {
                Pair w1 = loadPair(v + 2 * p);
                Pair w2 = loadPair(v + 2 * (P + p));
                CascadeStages::step(lanes[p], loadPair(k + 2 * p), loadPair(k + 2 * (P + p)),
                                    loadPair(k + 2 * (2 * P + p)), loadPair(k + 2 * (3 * P + p)),
                                    loadPair(k + 2 * (4 * P + p)), w1, w2);
                storePair(v + 2 * p, w1);
                storePair(v + 2 * (P + p), w2);
            }
        }
        for (std::size_t p = 0; p < P; ++p) {
            y[2 * p][i] = lanes[p][0];
            y[2 * p + 1][i] = lanes[p][1];
        }
    }
}

}  // namespace cascade_lanes

// Two, four or eight cascades of one stage count run side by side, two lanes to a vector register.
// Each lane does exactly the steps of process(), so the outputs equal separate runs bit for bit.
// Made once per set of filters: the group copies the stages' coefficients and takes the delay
// values of its cascades into one buffer, laid out as the vector steps load them, so a block has
// nothing to gather, however short. The cascades go on using that buffer (filterSample continues
// where a block left off, and the reverse). Make the group again after setting a member up again.
class CascadeLanes {
public:
    // Empty when lanes is not 2, 4 or 8, or the stage counts differ or exceed kMaxLockstepStages.
    static std::optional<CascadeLanes> of(CascadeStages* const* cascades, std::size_t lanes);

    std::size_t lanes() const { return m_lanes; }
    // Sample i of lane l is read from x[l][i] and written to y[l][i] (x and y may be the same rows).
    // Const as a view is: what changes is the cascades' state, not the group.
    void run(const double* const* x, double* const* y, std::size_t n) const;
    // The same with lane l in row x[l] and y[l] (x and y may be the same rows, each at least n long).
    void runRows(const std::vector<double>* x, std::vector<double>* y, std::size_t n) const;
    // One sample of a group of two lanes (lanes() == 2) from x[0][0] and x[1][0] into y[0][0] and
    // y[1][0]: the same steps as run(), inline for a caller of single samples that would
    // otherwise pay more for the call than for the filtering.
    void runPairSample(const std::vector<double>* x, std::vector<double>* y) const;

private:
    CascadeLanes() = default;

    std::size_t m_lanes = 0;
    std::size_t m_stages = 0;
    AlignedDoubles m_coeffs;             // [stage][a1, a2, b0, b1, b2][lane]
    std::shared_ptr<double[]> m_state;   // [stage][w[n-1], w[n-2]][lane], shared with the cascades
};

inline void CascadeLanes::runPairSample(const std::vector<double>* x, std::vector<double>* y) const {
    cascade_lanes::runPairsShort<1>(m_coeffs.get(), m_state.get(), m_stages, x, y, 1);
}

}  // namespace Filtering

#pragma once

#include <vector>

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
    const DirectFormII& getState(int index) const { return m_states[static_cast<std::size_t>(index)]; }
    // Every stage stable (Biquad::isStable).
    bool isStable() const;

    // One sample through every stage of the capacity, in order.
    double process(double x) {
        const std::size_t n = m_stages.size();
        const Biquad* s = m_stages.data();
        DirectFormII* st = m_states.data();
        for (std::size_t i = 0; i < n; ++i) {
            step(x, s[i].m_a1, s[i].m_a2, s[i].m_b0, s[i].m_b1, s[i].m_b2, st[i].m_v1, st[i].m_v2);
        }
        return x;
    }

    // Runs `lanes` cascades of equal stage count side by side: sample i of cascade l is read from
    // x[l][i] and written to y[l][i] (x and y may be the same rows). Every lane does exactly the
    // steps of process(), so the outputs equal separate runs bit for bit. Returns false, doing
    // nothing, when lanes is not 2, 4 or 8 or the stage counts differ or exceed kMaxLockstepStages.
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
    std::vector<Biquad> m_stages;        // freed after the states
    std::vector<DirectFormII> m_states;
};

}  // namespace Filtering

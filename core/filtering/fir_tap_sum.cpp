/*
 * Sends every tap sum, for one channel or several side by side, to the SSE2 or the AVX2+FMA
 * kernels through one process-wide pointer. The pointer starts from a processor check and changes
 * only through selectTapSumPath. Each call loads it once, so a block of samples never mixes the
 * two paths.
 */
#include "core/filtering/fir_tap_sum.hpp"

#include <atomic>

#include "core/filtering/fir_tap_sum_paths.hpp"

namespace Filtering {

namespace {

// tapSumLanesOf takes any count but 2, 3 or 4 as one channel: with five lanes, four would go
// unfiltered.
static_assert(kMaxTapSumLanes == 4, "each path's kernels take one to four lanes");

struct Path {
    double (*one)(const double*, double*, std::uint32_t, std::uint32_t, double);
    void (*lanes)(const double*, double* const*, std::size_t, std::uint32_t, std::uint32_t, const double* const*,
                  double* const*, std::size_t);
};

const Path kSse2{&tap_sum_paths::sse2, &tap_sum_paths::sse2Lanes};
const Path kAvx2Fma{&tap_sum_paths::avx2Fma, &tap_sum_paths::avx2FmaLanes};

bool hasAvx2Fma() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Set on first use, so static initialisers elsewhere may already filter. Relaxed order suffices,
// as the pointer leads only to constant tables.
std::atomic<const Path*>& chosen() {
    static std::atomic<const Path*> path{hasAvx2Fma() ? &kAvx2Fma : &kSse2};
    return path;
}

}  // namespace

double firTapSum(const double* reversedCoeffs, double* delay, std::uint32_t taps, std::uint32_t newest, double input) {
    return chosen().load(std::memory_order_relaxed)->one(reversedCoeffs, delay, taps, newest, input);
}

void firTapSumLanes(const double* reversedCoeffs, double* const* delays, std::size_t lanes, std::uint32_t taps,
                    std::uint32_t newest, const double* const* inputs, double* const* outputs, std::size_t samples) {
    chosen().load(std::memory_order_relaxed)->lanes(reversedCoeffs, delays, lanes, taps, newest, inputs, outputs,
                                                    samples);
}

TapSumPath tapSumPath() {
    return chosen().load(std::memory_order_relaxed) == &kAvx2Fma ? TapSumPath::avx2Fma : TapSumPath::sse2;
}

bool selectTapSumPath(TapSumPath path) {
    // Only AVX2+FMA can be refused; a request for sse2 always succeeds.
    if (path == TapSumPath::avx2Fma && !hasAvx2Fma()) {
        return false;
    }
    chosen().store(path == TapSumPath::avx2Fma ? &kAvx2Fma : &kSse2, std::memory_order_relaxed);
    return true;
}

}  // namespace Filtering

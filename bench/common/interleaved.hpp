// The project's code and its baseline timed one after the other in every iteration, so both see
// the same machine load.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace wek::bench {

struct InterleavedSeconds {
    double ours = 0.0;
    double theirs = 0.0;
};

template <class Ours, class Theirs>
InterleavedSeconds interleaved(benchmark::State& state, Ours&& ours, Theirs&& theirs) {
    using Clock = std::chrono::steady_clock;
    InterleavedSeconds total;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        theirs();
        const auto t2 = Clock::now();
        total.ours += std::chrono::duration<double>(t1 - t0).count();
        total.theirs += std::chrono::duration<double>(t2 - t1).count();
    }
    return total;
}

}  // namespace wek::bench

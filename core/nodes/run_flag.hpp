#pragma once

#include "core/utils/futex_word.hpp"

#include <chrono>

namespace wek::nodes {

// The running flag of a node with a thread of its own: clearing it ends that thread's pause at
// once, so a stop never waits out an interval. A pause that runs its course costs one system
// call, as a plain sleep does.
class RunFlag {
public:
    bool isSet() const { return word_.load() != 0; }
    void set() { word_.store(1); }
    void clear() {
        word_.store(0);
        word_.wakeAll();
    }
    // Waits up to timeout (not at all for none); whether the flag is still set.
    bool pause(std::chrono::milliseconds timeout) {
        if (timeout.count() <= 0) return isSet();
        const auto deadline = FutexWord::Clock::now() + timeout;
        while (isSet() && word_.waitUntil(1, deadline)) {
        }
        return isSet();
    }

private:
    FutexWord word_;
};

}  // namespace wek::nodes

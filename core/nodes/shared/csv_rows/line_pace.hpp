#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace wek::nodes {

// The lines a file replay owes at each tick. A fraction per tick is carried over (2.5 lines a
// tick go out as 2, 3, 2, 3, ...) instead of rounded, so the replay keeps the file's own rate.
class LinePace {
public:
    explicit LinePace(double linesPerTick) : perTick_(std::clamp(linesPerTick, 0.0, 1e9)) {}

    // Lines to send now; 0 at a tick of a file slower than one line a tick.
    int32_t next() {
        due_ += perTick_;
        const auto whole = static_cast<int32_t>(std::floor(due_ + 1e-9));
        due_ -= whole;
        return whole;
    }

private:
    double perTick_;
    double due_ = 0.0;
};

}  // namespace wek::nodes

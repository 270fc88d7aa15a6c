#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>

namespace Filtering {

// Zeroed arrays of doubles on 32-byte boundaries, as the vector tap sum loads them.
inline constexpr std::align_val_t kDoubleAlignment{32};

struct AlignedFree {
    void operator()(double* p) const { ::operator delete[](p, kDoubleAlignment); }
};
using AlignedDoubles = std::unique_ptr<double[], AlignedFree>;

inline AlignedDoubles zeroedDoubles(std::size_t n) {
    auto* p = static_cast<double*>(::operator new[](std::max<std::size_t>(n, 1) * sizeof(double), kDoubleAlignment));
    std::fill_n(p, n, 0.0);
    return AlignedDoubles(p);
}

}  // namespace Filtering

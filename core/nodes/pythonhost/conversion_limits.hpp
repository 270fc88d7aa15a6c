#pragma once

#include <stdexcept>

namespace wek::python {

// Deepest nesting of lists and dicts that any conversion follows, so that a deep or
// self-containing value fails cleanly instead of overflowing the stack.
inline constexpr int kMaxNestingDepth = 200;

class NestingTooDeep : public std::runtime_error {
public:
    NestingTooDeep() : std::runtime_error("nesting too deep") {}
};

inline void checkNestingDepth(int depth) {
    if (depth > kMaxNestingDepth) throw NestingTooDeep();
}

}  // namespace wek::python

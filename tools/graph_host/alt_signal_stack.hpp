#pragma once

#include <cstddef>

namespace wek::graph {

// An alternate signal stack for the thread that makes it, so that the crash report can still
// be written when the thread's own stack has overflowed. A thread that already has one keeps
// it. Destroy it on the same thread (it is removed from that thread, then freed).
class AltSignalStack {
public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

    bool installed() const { return memory_ != nullptr; }

private:
    void* memory_ = nullptr;  // the mapping: a guard page, then the stack
    void* stack_ = nullptr;
    std::size_t mapped_ = 0;
};

}  // namespace wek::graph

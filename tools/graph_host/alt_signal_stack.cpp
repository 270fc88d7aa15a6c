#include "tools/graph_host/alt_signal_stack.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace wek::graph {
namespace {

// Room for the crash report and for a fault handler that runs before it (an embedded
// interpreter's, which writes a traceback).
constexpr std::size_t kStackSize = 256 * 1024;

std::size_t stackSize() {
    std::size_t size = kStackSize;
#ifdef _SC_SIGSTKSZ
    const long least = ::sysconf(_SC_SIGSTKSZ);
    if (least > 0) size = std::max(size, static_cast<std::size_t>(least) * 4);
#endif
    return size;
}

}  // namespace

AltSignalStack::AltSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (stackSize() + page - 1) / page * page;
    // One inaccessible page below the stack: a handler that overflows it faults instead of
    // writing over other memory.
    void* memory = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    if (::mprotect(memory, page, PROT_NONE) != 0) {
        ::munmap(memory, size + page);
        return;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size + page);
        return;
    }
    memory_ = memory;
    stack_ = stack.ss_sp;
    mapped_ = size + page;
}

AltSignalStack::~AltSignalStack() {
    if (!memory_) return;
    // Removed only while it is the thread's stack: one put in its place (an embedded
    // interpreter's) stays; ours is then no longer used by the kernel.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 && current.ss_sp == stack_) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    ::munmap(memory_, mapped_);
}

}  // namespace wek::graph

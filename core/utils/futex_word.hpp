#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace wek {

// A word a thread can sleep on until another changes it. Used where a thread sleeps between
// rare events (a pause between packets, an idle worker): a condition variable takes its mutex
// back after every wake, and glibc takes it back marked contended, so its next unlock costs a
// system call of its own; here a wait is one call and a wake one more, nothing else.
// Waits may return early for no reason: callers look at the word again.
class FutexWord {
public:
    using Clock = std::chrono::steady_clock;

    explicit FutexWord(std::uint32_t value = 0) : word_(value) {}
    FutexWord(const FutexWord&) = delete;
    FutexWord& operator=(const FutexWord&) = delete;

    std::uint32_t load() const { return word_.load(std::memory_order_acquire); }
    void store(std::uint32_t value) { word_.store(value, std::memory_order_release); }

    // Sleeps while the word holds `expected`, until woken.
    void wait(std::uint32_t expected) { call(FUTEX_WAIT_PRIVATE, expected, nullptr, 0); }
    // As wait, until `deadline` at the latest (the steady clock is CLOCK_MONOTONIC); false once
    // the deadline has passed (or when the kernel refuses the wait, so no caller spins on it).
    bool waitUntil(std::uint32_t expected, Clock::time_point deadline) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        const timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // The bitset form takes an absolute time, so a wait that returns early waits on for the rest.
        const int error = call(FUTEX_WAIT_BITSET_PRIVATE, expected, &at, FUTEX_BITSET_MATCH_ANY);
        return error == 0 || error == EINTR || error == EAGAIN;
    }
    void wakeOne() { call(FUTEX_WAKE_PRIVATE, 1, nullptr, 0); }
    void wakeAll() { call(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0); }

private:
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4,
                  "the kernel reads the word itself");

    // errno of the call, 0 on success.
    int call(int op, std::uint32_t value, const timespec* at, std::uint32_t bits) {
        const long r = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), op, value, at, nullptr, bits);
        return r == -1 ? errno : 0;
    }

    std::atomic<std::uint32_t> word_;
};

}  // namespace wek

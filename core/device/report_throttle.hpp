/*
 * Limits how often a repeated report goes out, with one atomic time stamp in place of a lock.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace wek {

// Lets a repeated report through at most once per period; safe from any thread.
class ReportThrottle {
public:
    explicit ReportThrottle(std::chrono::milliseconds period = std::chrono::seconds(1)) : period_(period.count()) {}

    bool due() {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::int64_t last = last_.load(std::memory_order_relaxed);
        // The first call must skip the subtraction, which would overflow with kNever. With 1000
        // ms, a report at 5000 blocks 5999 and lets 6000 through.
        if (last != kNever && now - last < period_) return false;
        // Of several threads that read the same stamp, one wins the exchange; the others get
        // false.
        return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
    }

private:
    static constexpr std::int64_t kNever = INT64_MIN;
    std::int64_t period_;
    std::atomic<std::int64_t> last_{kNever};
};

}  // namespace wek

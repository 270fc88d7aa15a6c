#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace wek {

// Where a report throttle reads the time; empty for the steady clock. A test passes a clock it
// moves itself, so what a flood logs does not depend on how fast the machine runs.
using ReportClock = std::function<std::chrono::steady_clock::time_point()>;

// Lets a repeated report through at most once per period; safe from any thread.
class ReportThrottle {
public:
    explicit ReportThrottle(std::chrono::milliseconds period = std::chrono::seconds(1), ReportClock clock = {})
        : period_(period.count()), clock_(std::move(clock)) {}

    bool due() { return due(clock_ ? clock_() : std::chrono::steady_clock::now()); }

    // For an owner that already holds the time of the event.
    bool due(std::chrono::steady_clock::time_point at) {
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
        std::int64_t last = last_.load(std::memory_order_relaxed);
        if (last != kNever && now - last < period_) return false;
        return last_.compare_exchange_strong(last, now, std::memory_order_relaxed);
    }

private:
    static constexpr std::int64_t kNever = INT64_MIN;
    std::int64_t period_;
    ReportClock clock_;
    std::atomic<std::int64_t> last_{kNever};
};

}  // namespace wek

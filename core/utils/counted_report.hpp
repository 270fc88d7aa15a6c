#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/utils/report_throttle.hpp"

namespace wek {

// Counts a repeated event and lets a report of it through at most once a second, with the
// number of events since the last report, so a flood is visible without flooding the log.
class CountedReport {
public:
    CountedReport() = default;
    explicit CountedReport(ReportClock clock) : throttle_(std::chrono::seconds(1), std::move(clock)) {}

    // Counts one event; a value when a report is due: the events since the last report, this one included.
    std::optional<std::uint64_t> count() {
        total_.fetch_add(1, std::memory_order_relaxed);
        pending_.fetch_add(1, std::memory_order_relaxed);
        if (!throttle_.due()) return std::nullopt;
        return pending_.exchange(0, std::memory_order_relaxed);
    }
    std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }

private:
    ReportThrottle throttle_;
    std::atomic<std::uint64_t> pending_{0};
    std::atomic<std::uint64_t> total_{0};
};

}  // namespace wek

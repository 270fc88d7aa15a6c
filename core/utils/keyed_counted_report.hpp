#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/utils/report_throttle.hpp"

namespace wek {

// A CountedReport per kind of event, for a place that counts several kinds (one line a second
// for each kind, not one a second for all). Kinds are few and fixed by the caller's code, never
// taken from outside input, so the map stays small.
class KeyedCountedReport {
public:
    KeyedCountedReport() = default;
    explicit KeyedCountedReport(ReportClock clock) : clock_(std::move(clock)) {}

    // Counts one event of this kind; a value when its report is due: the events of this kind
    // since its last report, this one included.
    std::optional<std::uint64_t> count(const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = kinds_.find(kind);
        // Built in place: a Kind holds atomics and cannot be moved.
        if (it == kinds_.end())
            it = kinds_.emplace(std::piecewise_construct, std::forward_as_tuple(kind), std::forward_as_tuple(clock_)).first;
        Kind& k = it->second;
        ++k.total;
        ++k.pending;
        if (!k.throttle.due()) return std::nullopt;
        return std::exchange(k.pending, 0);
    }
    std::uint64_t total(const std::string& kind) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = kinds_.find(kind);
        return it == kinds_.end() ? 0 : it->second.total;
    }

private:
    struct Kind {
        explicit Kind(ReportClock clock) : throttle(std::chrono::seconds(1), std::move(clock)) {}
        ReportThrottle throttle;
        std::uint64_t pending = 0;
        std::uint64_t total = 0;
    };
    ReportClock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
};

}  // namespace wek

/*
 * Counts dropped frames per client under one mutex and decides when a report is due. Reporting
 * clears only the count since the last report; the total lasts until the client is forgotten.
 */
#include "core/server/drop_counter.hpp"

namespace wek {

bool DropCounter::record(const std::string& clientId, Clock::time_point now, uint64_t& sinceReport,
                         uint64_t& total) {
    std::lock_guard<std::mutex> lock(mutex);
    Count& c = counts[clientId];
    ++c.total;
    ++c.sinceReport;
    // The first drop reports at once. With drops at 0, 0.4 and 1.2 seconds, the first gives 1 of
    // 1, the second returns false with the outputs untouched, and the third gives 2 of 3.
    if (c.reported && now - c.lastReport < std::chrono::seconds(1)) return false;
    c.reported = true;
    c.lastReport = now;
    sinceReport = c.sinceReport;
    total = c.total;
    c.sinceReport = 0;
    return true;
}

uint64_t DropCounter::total(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = counts.find(clientId);
    return it == counts.end() ? 0 : it->second.total;
}

uint64_t DropCounter::forget(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = counts.find(clientId);
    if (it == counts.end()) return 0;
    const uint64_t lost = it->second.total;
    counts.erase(it);
    return lost;
}

std::unordered_map<std::string, uint64_t> DropCounter::forgetAll() {
    std::lock_guard<std::mutex> lock(mutex);
    std::unordered_map<std::string, uint64_t> totals;
    for (const auto& [id, count] : counts) {
        if (count.total != 0) totals.emplace(id, count.total);
    }
    counts.clear();
    return totals;
}

}  // namespace wek

#include "core/server/drop_counter.hpp"

namespace wek {

bool DropCounter::record(const std::string& clientId, Clock::time_point now, uint64_t& sinceReport,
                         uint64_t& total) {
    std::lock_guard<std::mutex> lock(mutex);
    Count& c = counts[clientId];
    ++c.total;
    ++c.sinceReport;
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

void DropCounter::forget(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    counts.erase(clientId);
}

}  // namespace wek

#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wek {

// Frames dropped per client, reported at most once a second per client.
class DropCounter {
public:
    using Clock = std::chrono::steady_clock;

    // Counts one drop; true when the caller should log now, with the drops since the last
    // report in sinceReport and the client's total in total.
    bool record(const std::string& clientId, Clock::time_point now, uint64_t& sinceReport, uint64_t& total);
    uint64_t total(const std::string& clientId) const;
    // Forgets the client; its total, 0 when it lost nothing.
    uint64_t forget(const std::string& clientId);
    // Forgets every client; the totals of those that lost something.
    std::unordered_map<std::string, uint64_t> forgetAll();

private:
    struct Count {
        uint64_t total = 0;
        uint64_t sinceReport = 0;
        Clock::time_point lastReport{};
        bool reported = false;
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Count> counts;
};

}  // namespace wek

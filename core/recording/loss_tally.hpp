#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/utils/report_throttle.hpp"

namespace ws_utils {

// A file's running count of what it lost, with what the last report told, so each report gives
// the total and what is new since the one before. Not locked: its owner guards it.
class LossTally {
public:
    explicit LossTally(wek::ReportClock clock = {}) : throttle_(std::chrono::seconds(1), std::move(clock)) {}

    void reset() { total_ = reported_ = 0; }
    void add(std::uint64_t n) { total_ += n; }
    // Whether a once-a-second report is due now (asking starts the next second).
    bool due() { return throttle_.due(); }
    std::uint64_t total() const { return total_; }
    // "<total> <what> in all (<new> since the last report) writing <path>"; what it tells counts as reported.
    std::string report(const char* what, const std::string& path) {
        std::string text = std::to_string(total_) + " " + what + " in all (" + std::to_string(total_ - reported_) +
                           " since the last report) writing " + path;
        reported_ = total_;
        return text;
    }

private:
    wek::ReportThrottle throttle_;
    std::uint64_t total_ = 0;
    std::uint64_t reported_ = 0;
};

}  // namespace ws_utils

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/utils/report_throttle.hpp"

namespace wek::device::stubs::kadrel::features {

// The root terminal's lines waiting for the update's steps, bounded in lines and bytes; beyond
// either the oldest are dropped. A burst of drops is told while it lasts ("so far", at most
// once a second) and, once a line fits again or the update ends, by its total. Not locked:
// its owner guards it.
class FirmwareLineQueue {
public:
    using Clock = std::chrono::steady_clock;

    struct Pushed {
        bool queued = false;
        // The drops so far, when a "so far" report is due.
        std::optional<std::uint64_t> droppedSoFar;
        // The total of a burst that this line ended, 0 for none.
        std::uint64_t burstTotal = 0;
    };

    FirmwareLineQueue(std::size_t maxLines, std::size_t maxBytes) : maxLines_(maxLines), maxBytes_(maxBytes) {}

    Pushed push(const std::string& line, Clock::time_point now);
    bool empty() const { return lines_.empty(); }
    std::string take();
    void clear();
    // The drop total when a burst with drops ends here (the update is over), else 0.
    std::uint64_t endBurst();

private:
    std::size_t maxLines_;
    std::size_t maxBytes_;
    std::deque<std::string> lines_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool burstDropped_ = false;  // lines were dropped since the queue last took one
    ReportThrottle soFarReport_;
};

}  // namespace wek::device::stubs::kadrel::features

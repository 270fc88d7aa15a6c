#include "core/device/features/firmware_line_queue.hpp"

#include <utility>

namespace wek::device::stubs::kadrel::features {

FirmwareLineQueue::Pushed FirmwareLineQueue::push(const std::string& line, Clock::time_point now) {
    Pushed pushed;
    bool dropping = false;
    if (line.size() > maxBytes_) {
        // Could never fit: dropped uncopied, and the lines before it stay.
        ++dropped_;
        dropping = true;
    } else {
        lines_.push_back(line);
        bytes_ += line.size();
        pushed.queued = true;
    }
    while (!lines_.empty() && (lines_.size() > maxLines_ || bytes_ > maxBytes_)) {
        take();
        ++dropped_;
        dropping = true;
    }
    if (!dropping) {
        pushed.burstTotal = endBurst();  // a line fitted again: the burst is over
        return pushed;
    }
    burstDropped_ = true;
    if (soFarReport_.due(now)) pushed.droppedSoFar = dropped_;
    return pushed;
}

std::string FirmwareLineQueue::take() {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.size();
    return line;
}

void FirmwareLineQueue::clear() {
    lines_.clear();
    bytes_ = 0;
}

std::uint64_t FirmwareLineQueue::endBurst() {
    // Also when every drop of the burst was told "so far": the total closes the burst.
    if (!burstDropped_) return 0;
    burstDropped_ = false;
    return dropped_;
}

}  // namespace wek::device::stubs::kadrel::features

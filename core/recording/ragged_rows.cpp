#include "core/recording/ragged_rows.hpp"

#include <algorithm>

namespace ws_utils {

RaggedRows ragged_rows(const std::vector<std::vector<double>>& channels) {
    RaggedRows out;
    if (channels.empty()) return out;
    out.lines = channels.front().size();
    for (const auto& channel : channels) out.lines = std::min(out.lines, channel.size());
    for (const auto& channel : channels) out.dropped += channel.size() - out.lines;
    return out;
}

void RaggedLoss::reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    total_ = 0;
    reported_ = 0;
}

void RaggedLoss::lost(std::uint64_t values) {
    if (values == 0) return;
    std::lock_guard lock(mutex_);
    total_ += values;
    if (throttle_.due()) report_locked(WriterLogLevel::Warning);
}

void RaggedLoss::finish() {
    std::lock_guard lock(mutex_);
    if (total_ > 0) report_locked(WriterLogLevel::Error);
}

std::uint64_t RaggedLoss::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void RaggedLoss::report_locked(WriterLogLevel level) {
    const std::string detail = std::to_string(total_) + " values dropped in all (" +
                               std::to_string(total_ - reported_) + " since the last report) writing " + path_ +
                               ": a line holds only the samples every channel of its block has";
    reported_ = total_;
    send_writer_log(log_, level, kMessage, detail);
}

}  // namespace ws_utils

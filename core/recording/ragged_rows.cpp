/*
 * Measures how many values of a block fit no complete line, and keeps a locked running total of
 * them that is reported while writing and once more at the end.
 */
#include "core/recording/ragged_rows.hpp"

#include <algorithm>

namespace ws_utils {

RaggedRows ragged_rows(const std::vector<std::vector<double>>& channels) {
    RaggedRows out;
    if (channels.empty()) return out;
    out.lines = channels.front().size();
    for (const auto& channel : channels) out.lines = std::min(out.lines, channel.size());
    // Channels of 5, 3 and 4 samples give 3 lines and 2 + 0 + 1 = 3 dropped values.
    for (const auto& channel : channels) out.dropped += channel.size() - out.lines;
    return out;
}

void RaggedLoss::reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    tally_.reset();
}

void RaggedLoss::lost(std::uint64_t values) {
    // Returns before due() is asked, so an even block does not start a new second and delay the
    // next warning.
    if (values == 0) return;
    std::lock_guard lock(mutex_);
    tally_.add(values);
    if (tally_.due()) report_locked(WriterLogLevel::Warning);
}

void RaggedLoss::finish() {
    std::lock_guard lock(mutex_);
    if (tally_.total() > 0) report_locked(WriterLogLevel::Error);
}

std::uint64_t RaggedLoss::total() const {
    std::lock_guard lock(mutex_);
    return tally_.total();
}

void RaggedLoss::report_locked(WriterLogLevel level) {
    const std::string detail =
        tally_.report("values dropped", path_) + ": a line holds only the samples every channel of its block has";
    send_writer_log(log_, level, kMessage, detail);
}

}  // namespace ws_utils

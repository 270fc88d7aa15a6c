/*
 * Remembers the first cause of loss in a file and counts the lost blocks; a non-empty cause is
 * what marks the file as incomplete.
 */
#include "core/recording/write_loss.hpp"

namespace ws_utils {

void WriteLoss::reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    cause_.clear();
    tally_.reset();
}

void WriteLoss::lost(std::uint64_t blocks, const std::string& why) {
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        const bool first = cause_.empty();
        if (first) cause_ = why.empty() ? std::string("write failed") : why;
        tally_.add(blocks);
        // The first loss of a file at once (its check also starts the second), then at most one a second.
        const bool due = tally_.due();
        // Losses skipped here stay in the tally and show up as new in the next report.
        if (!first && !due) return;
        detail = tally_.report("blocks lost", path_) + ": " + cause_;
    }
    // Sent after the lock is gone, so a log callback may call failure() without deadlock.
    send_writer_log(log_, WriterLogLevel::Error, kMessage, detail);
}

void WriteLoss::finish_failed(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (cause_.empty()) cause_ = why;
}

std::string WriteLoss::failure() const {
    std::lock_guard lock(mutex_);
    if (cause_.empty()) return {};
    if (tally_.total() == 0) return path_ + " is incomplete: " + cause_;
    return std::to_string(tally_.total()) + " blocks lost writing " + path_ + ": " + cause_;
}

std::uint64_t WriteLoss::blocks_lost() const {
    std::lock_guard lock(mutex_);
    return tally_.total();
}

}  // namespace ws_utils

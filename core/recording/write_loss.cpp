#include "core/recording/write_loss.hpp"

namespace ws_utils {

void WriteLoss::reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    cause_.clear();
    lost_ = 0;
    reported_ = 0;
}

void WriteLoss::lost(std::uint64_t blocks, const std::string& why) {
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        const bool first = cause_.empty();
        if (first) cause_ = why.empty() ? std::string("write failed") : why;
        lost_ += blocks;
        // The first loss of a file at once (its check also starts the second), then at most one a second.
        const bool due = throttle_.due();
        if (!first && !due) return;
        detail = std::to_string(lost_) + " blocks lost in all (" + std::to_string(lost_ - reported_) +
                 " since the last report) writing " + path_ + ": " + cause_;
        reported_ = lost_;
    }
    send_writer_log(log_, WriterLogLevel::Error, kMessage, detail);
}

void WriteLoss::finish_failed(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (cause_.empty()) cause_ = why;
}

std::string WriteLoss::failure() const {
    std::lock_guard lock(mutex_);
    if (cause_.empty()) return {};
    if (lost_ == 0) return path_ + " is incomplete: " + cause_;
    return std::to_string(lost_) + " blocks lost writing " + path_ + ": " + cause_;
}

std::uint64_t WriteLoss::blocks_lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

}  // namespace ws_utils

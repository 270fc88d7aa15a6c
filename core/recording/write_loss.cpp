#include "core/recording/write_loss.hpp"

namespace ws_utils {

void WriteLoss::reset(const std::string& path) {
    std::lock_guard lock(mutex_);
    path_ = path;
    cause_.clear();
    lost_ = 0;
    reported_ = 0;
    last_report_ = {};
}

void WriteLoss::lost(std::uint64_t blocks, const std::string& why) {
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        const bool first = cause_.empty();
        if (first) cause_ = why.empty() ? std::string("write failed") : why;
        lost_ += blocks;
        const auto now = std::chrono::steady_clock::now();
        if (!first && now - last_report_ < std::chrono::seconds(1)) return;
        detail = std::to_string(lost_) + " blocks lost in all (" + std::to_string(lost_ - reported_) +
                 " since the last report) writing " + path_ + ": " + cause_;
        reported_ = lost_;
        last_report_ = now;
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

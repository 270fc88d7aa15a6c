/*
 * Collects text in one buffer and writes it out in large pieces, so a failed write loses every
 * counted block still buffered, and later blocks count as lost until the next begin.
 */
#include "core/recording/file_output.hpp"
#include "core/recording/open_output.hpp"

#include <unistd.h>

#include <utility>

namespace ws_utils {

bool FileOutput::begin(int fd) {
    if (!empty_regular_file(fd)) return false;
    fd_ = fd;
    buffer_.clear();
    pending_ = 0;
    failed_ = false;
    error_.clear();
    return true;
}

void FileOutput::end_block(bool counted) {
    if (failed_) {
        // The caller goes on filling the buffer after a failure; without this it would grow until
        // the recording ends.
        buffer_.clear();
        loss_.lost(counted ? 1 : 0, error_);
        return;
    }
    if (counted) ++pending_;
    // Blocks of 40 KiB and 30 KiB: the first waits, the second makes 70 KiB and both go out
    // together.
    if (buffer_.size() >= kFlushBytes) write_out();
}

void FileOutput::write_out() {
    if (std::string failed = write_all(fd_, buffer_.data(), buffer_.size()); !failed.empty()) {
        failed_ = true;
        error_ = std::move(failed);
        // Every block with text in the buffer is incomplete in the file.
        loss_.lost(pending_, error_);
    }
    buffer_.clear();
    pending_ = 0;
}

bool FileOutput::flush() {
    if (fd_ >= 0 && !failed_) write_out();
    return !failed_;
}

void FileOutput::end() {
    fd_ = -1;
    buffer_.clear();
    buffer_.shrink_to_fit();
    pending_ = 0;
}

}  // namespace ws_utils

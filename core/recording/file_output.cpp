#include "core/recording/file_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ws_utils {

bool FileOutput::begin(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    if (S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) return false;
    fd_ = fd;
    buffer_.clear();
    pending_ = 0;
    failed_ = false;
    error_.clear();
    return true;
}

void FileOutput::end_block(bool counted) {
    if (failed_) {
        buffer_.clear();
        loss_.lost(counted ? 1 : 0, error_);
        return;
    }
    if (counted) ++pending_;
    if (buffer_.size() >= kFlushBytes) write_out();
}

void FileOutput::write_out() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failed_ = true;
        error_ = n < 0 ? std::strerror(errno) : "the file took no more bytes";
        // Every block with text in the buffer is incomplete in the file.
        loss_.lost(pending_, error_);
        break;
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

#pragma once
// Shared helpers of the fuzz entry points: an input cut into a sequence of messages, and a file
// without a path in any folder for the readers that take a path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace wek::fuzz {

// The input as messages, each led by its length (2 bytes, little-endian); a length past the
// end takes what is left. So one input is a sequence of datagrams or frames.
inline std::vector<std::string_view> messages(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < size) {
        std::size_t length = data[at];
        if (at + 1 < size) length |= static_cast<std::size_t>(data[at + 1]) << 8;
        at += 2;
        if (at > size) break;
        if (length > size - at) length = size - at;
        out.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return out;
}

// An anonymous in-memory file, reached by path through /proc/self/fd: the readers open a
// regular file as they would on disk, and nothing of the machine's folders is touched.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("wek-fuzz", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the file's contents; returns its path.
    const std::string& hold(const std::uint8_t* data, std::size_t size) {
        if (::ftruncate(fd_, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace wek::fuzz

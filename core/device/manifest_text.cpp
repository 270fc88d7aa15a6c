/*
 * Reads a manifest file through plain POSIX calls in blocks of 16 KiB, after checking that it is a
 * regular file. The descriptor is closed by hand before each throw that follows the open, so a new
 * exit needs the same.
 */
#include "core/device/manifest_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace wek::device {

std::string readManifestText(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Cannot open manifest file: " + path);
    struct stat st {};
    // Asks about the open descriptor, not the path, so the file checked is the one read even if
    // the path is replaced meanwhile. A directory opens without error and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("Cannot open manifest file: " + path + " (not a regular file)");
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it delivered data; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("Cannot open manifest file: " + path);
        }
        if (n == 0) break;
        // Counted on the bytes read, so a file that grows meanwhile is bounded too. Exactly
        // 4194304 bytes pass; one more throws.
        if (text.size() + static_cast<std::size_t>(n) > kMaxManifestBytes) {
            ::close(fd);
            throw std::runtime_error("Manifest file too large: " + path + " (more than " +
                                     std::to_string(kMaxManifestBytes) + " bytes)");
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace wek::device

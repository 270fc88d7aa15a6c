#include "core/auth/owner_only_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include "core/utils/logger.hpp"

namespace wek::auth {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

namespace {

bool writeAll(int fd, const std::string& data) {
    std::size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeToFd(int fd, const std::string& data) {
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ok = writeAll(fd, data) && ok;
    return (::close(fd) == 0) && ok;
}

std::string randomSuffix() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += kHex[rd() % 16];
    return s;
}

}  // namespace

void ensurePrivateDirectory(const fs::path& path) {
    fs::create_directories(path);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot inspect " + path.string() + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) throw std::runtime_error(path.string() + " is not a real directory");
    if (st.st_uid != ::geteuid()) throw std::runtime_error(path.string() + " is owned by another user");
    if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot restrict " + path.string() + ": " + std::strerror(errno));
    }
}

bool writeOwnerOnlyFile(const fs::path& path, const std::string& data) {
    return writeToFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR),
                     data);
}

bool replaceOwnerOnlyFile(const fs::path& path, const std::string& data) {
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + "." + randomSuffix() + ".tmp");
    if (!writeToFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR),
                   data)) {
        std::error_code ec;
        fs::remove(temp, ec);
        return false;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::error_code ec;
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

std::optional<std::string> readFileNoFollow(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        logger::warn("Sign-in file {} is readable by other users", path.string());
    }
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool appendOwnerOnlyFile(const fs::path& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, line);
    return (::close(fd) == 0) && ok;
}

}  // namespace wek::auth

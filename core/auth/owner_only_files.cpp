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

// Opens path without following a link and without blocking, since a FIFO or a device put in
// place of a file would hold the open or the reads; anything but a regular file is refused.
int openRegularFile(const fs::path& path, int flags, mode_t mode = 0) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        logger::warn("Sign-in file {} is not a regular file, refused", path.string());
        return -1;
    }
    return fd;
}

std::string randomSuffix() {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) s += kHex[rd() % 16];
    return s;
}

}  // namespace

void ensureSafeFolder(const fs::path& path, bool ownerOnly) {
    const auto refuse = [&](const std::string& why) {
        throw std::runtime_error("sign-in folder refused: " + path.string() + " " + why);
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) refuse(std::string("cannot be inspected: ") + std::strerror(errno));
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            refuse(std::string("cannot be created: ") + std::strerror(errno));
        }
        if (::lstat(path.c_str(), &st) != 0) refuse(std::string("cannot be inspected: ") + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) refuse("is a symbolic link");
    if (!S_ISDIR(st.st_mode)) refuse("is not a directory");
    if (st.st_uid != ::geteuid()) refuse("is owned by another user");
    const mode_t perms = st.st_mode & 0777;
    const mode_t wanted = ownerOnly ? 0700 : (perms & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
    const mode_t special = ownerOnly ? 0 : (st.st_mode & 07000);
    if (perms != wanted && ::chmod(path.c_str(), wanted | special) != 0) {
        refuse(std::string("cannot be restricted: ") + std::strerror(errno));
    }
}

bool writeOwnerOnlyFile(const fs::path& path, const std::string& data) {
    return writeToFd(openRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR), data);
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
    const int fd = openRegularFile(path, O_RDONLY);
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
    const int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, line);
    return (::close(fd) == 0) && ok;
}

}  // namespace wek::auth

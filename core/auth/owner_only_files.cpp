#include "core/auth/owner_only_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "core/auth/folder_lock.hpp"
#include "core/utils/counted_report.hpp"
#include "core/utils/logger.hpp"
#include "core/utils/report_throttle.hpp"
#include "core/utils/safe_file_sink.hpp"
#include "core/utils/write_all.hpp"

namespace wek::auth {

namespace fs = std::filesystem;
namespace logger = wek::utils::logger;

namespace {

// Writes data to a fresh descriptor and makes it durable: mode 0600, every byte, fsync.
bool writeToFd(int fd, const std::string& data) {
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ok = ok && wek::utils::writeAll(fd, data) && ::fsync(fd) == 0;
    return (::close(fd) == 0) && ok;
}

// The folder of a store file, opened folder by folder from the root (or the working
// directory) without following any link: a folder on the way replaced by a link cannot redirect
// what is read or written there (the store's paths are resolved when they are made, so none of
// their folders is a link). -1 with errno (ELOOP, ENOTDIR, ENOENT ...) when it cannot be opened.
int openFolderNoFollow(const fs::path& folder) {
    int fd = ::open(folder.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const fs::path& part : folder.relative_path()) {
        if (fd < 0) return -1;
        if (part.empty()) continue;  // a trailing "/"
        const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        errno = err;
        fd = next;
    }
    return fd;
}

// The descriptor of a store file's folder, closed with it.
struct Folder {
    int fd;
    explicit Folder(const fs::path& path) : fd(openFolderNoFollow(path.parent_path())) {}
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

void syncFolder(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A refusal of one kind, logged at most once a second with the count: a status check that
// meets the same planted file on every request must not flood the log.
template <typename... Args>
void warnRefused(CountedReport& report, fmt::format_string<Args...> what, Args&&... args) {
    const auto n = report.count();
    if (!n) return;
    const std::string text = fmt::format(what, std::forward<Args>(args)...);
    if (*n == 1) {
        logger::warn("{}", text);
    } else {
        logger::warn("{} ({} refusals since the last line)", text, *n);
    }
}

CountedReport notRegularReports, linkedReports, largeReports, readableReports, folderReports;

// What is at a path in place of a regular file, for the words of a refusal.
const char* fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "something else";
}

// Opens path without following a link and without blocking, since a FIFO or a device put in
// place of a file would hold the open or the reads; anything but a regular file is refused,
// and so is a file with a second name (a hard link), which may be someone else's file.
// Returns -1 with errno ENOENT when nothing is at path, and the refusal in words in *why when
// given. flags must not truncate: the checks come first.
// ownFile false: a file the user keeps, reached through links and with any number of names.
int openRegularFile(const fs::path& path, int flags, mode_t mode = 0, bool ownFile = true, std::string* why = nullptr) {
    const auto say = [&](std::string text) {
        if (why) *why = std::move(text);
    };
    int fd = -1;
    if (ownFile) {
        const Folder folder(path);
        if (folder.fd < 0) {
            int err = errno;
            if (err == ELOOP || err == ENOTDIR) {
                warnRefused(folderReports, "Sign-in file {} lies below a folder that is a link, refused", path.string());
                say("lies below a folder that is a link");
                err = ELOOP;
            } else {
                say(err == ENOENT ? "does not exist" : std::string("cannot be opened: ") + std::strerror(err));
            }
            errno = err;
            return -1;
        }
        fd = ::openat(folder.fd, path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } else {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    }
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            say("does not exist");
        } else if (err == ELOOP && ownFile) {
            say("is a symbolic link");
        } else {
            say(std::string("cannot be opened: ") + std::strerror(err));
        }
        errno = err;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        warnRefused(notRegularReports, "Sign-in file {} is not a regular file, refused", path.string());
        say(std::string("is ") + fileKind(st.st_mode) + ", not a regular file");
        errno = EINVAL;
        return -1;
    }
    if (ownFile && st.st_nlink > 1) {
        ::close(fd);
        warnRefused(linkedReports, "Sign-in file {} has {} links, refused", path.string(),
                    static_cast<unsigned long long>(st.st_nlink));
        say(fmt::format("has {} links", static_cast<unsigned long long>(st.st_nlink)));
        errno = EMLINK;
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

// Temporary files are named ".<name>.<pid>-<12 hex>.tmp"; older ones carry no pid.
std::string temporaryName(const std::string& name) {
    return "." + name + "." + std::to_string(::getpid()) + "-" + randomSuffix() + ".tmp";
}

// The writer of a temporary file that is not running any more: its file is stale.
bool staleTemporary(const std::string& name) {
    constexpr std::size_t kHexLength = 12;
    if (name.size() < 2 + kHexLength + 5 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) {
        return false;
    }
    const std::size_t hexStart = name.size() - 4 - kHexLength;
    if (name.find_first_not_of("0123456789abcdef", hexStart) != name.size() - 4) return false;
    const char before = name[hexStart - 1];
    if (before == '.') return true;  // no pid
    if (before != '-') return false;
    const std::size_t dot = name.rfind('.', hexStart - 2);
    if (dot == std::string::npos || dot == 0) return false;
    const std::string pid = name.substr(dot + 1, hexStart - 2 - dot);
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return false;
    const pid_t writer = static_cast<pid_t>(std::stol(pid));
    if (writer == ::getpid()) return false;
    return ::kill(writer, 0) != 0 && errno == ESRCH;
}

}  // namespace

namespace {

[[noreturn]] void refuseFolder(const fs::path& path, const std::string& why) {
    throw std::runtime_error("sign-in folder refused: " + path.string() + " " + why);
}

// What a folder of the store must be whatever its mode: a real directory of ours.
void requireOwnDirectory(const fs::path& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) refuseFolder(path, "is a symbolic link");
    if (!S_ISDIR(st.st_mode)) refuseFolder(path, "is not a directory");
    if (st.st_uid != ::geteuid()) refuseFolder(path, "is owned by another user");
}

}  // namespace

void ensureSafeFolder(const fs::path& path, bool ownerOnly) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) refuseFolder(path, std::string("cannot be inspected: ") + std::strerror(errno));
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            refuseFolder(path, std::string("cannot be created: ") + std::strerror(errno));
        }
        if (::lstat(path.c_str(), &st) != 0) refuseFolder(path, std::string("cannot be inspected: ") + std::strerror(errno));
    }
    requireOwnDirectory(path, st);
    const mode_t perms = st.st_mode & 0777;
    const mode_t wanted = ownerOnly ? 0700 : (perms & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
    const mode_t special = ownerOnly ? 0 : (st.st_mode & 07000);
    if (perms != wanted && ::chmod(path.c_str(), wanted | special) != 0) {
        refuseFolder(path, std::string("cannot be restricted: ") + std::strerror(errno));
    }
}

bool checkSafeFolder(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        refuseFolder(path, std::string("cannot be inspected: ") + std::strerror(errno));
    }
    requireOwnDirectory(path, st);
    // Made writable for group or others since it was prepared: no longer ours alone.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuseFolder(path, "is writable by other users");
    return true;
}

bool writeOwnerOnlyFile(const fs::path& path, const std::string& data) { return replaceOwnerOnlyFile(path, data); }

bool replaceOwnerOnlyFile(const fs::path& path, const std::string& data) {
    // Everything happens in the folder as opened, whatever its path comes to name meanwhile.
    const Folder folder(path);
    if (folder.fd < 0) {
        logger::warn("Sign-in file {} cannot be written: its folder cannot be opened without following a link: {}",
                     path.string(), std::strerror(errno));
        return false;
    }
    const std::string name = path.filename().string();
    // Something but a file of ours at the path (a link, a FIFO) is refused, not replaced.
    struct stat st {};
    if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        logger::warn("Sign-in file {} is not a regular file, refused", path.string());
        return false;
    }
    const std::string temp = temporaryName(name);
    if (!writeToFd(::openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR),
                   data) ||
        ::renameat(folder.fd, temp.c_str(), folder.fd, name.c_str()) != 0) {
        ::unlinkat(folder.fd, temp.c_str(), 0);
        return false;
    }
    syncFolder(folder.fd);
    return true;
}

void removeStaleTemporaryFiles(const fs::path& folder) {
    static std::mutex mutex;
    static std::set<std::string> cleaned;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cleaned.insert(folder.string()).second) return;
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        if (it->symlink_status(typeError).type() != fs::file_type::regular || !staleTemporary(name)) continue;
        std::error_code removeError;
        if (fs::remove(it->path(), removeError)) logger::info("Removed stale temporary file {}", it->path().string());
    }
}

namespace {

StoreFile readRegularFile(const fs::path& path, std::size_t maxBytes, bool ownFile) {
    StoreFile out;
    const int fd = openRegularFile(path, O_RDONLY, 0, ownFile, &out.reason);
    if (fd < 0) {
        if (errno != ENOENT) out.status = StoreFile::Status::Refused;
        return out;
    }
    out.status = StoreFile::Status::Refused;
    const auto unreadable = [&](int err) {
        ::close(fd);
        out.reason = std::string("cannot be read: ") + std::strerror(err);
        return out;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unreadable(errno);
    if (ownFile && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warnRefused(readableReports, "Sign-in file {} is readable by other users", path.string());
    }
    const auto tooLarge = [&] {
        ::close(fd);
        warnRefused(largeReports, "Sign-in file {} is larger than {} bytes, refused", path.string(), maxBytes);
        out.reason = fmt::format("is larger than {} bytes", maxBytes);
        return out;
    };
    // Larger than such a file can be: nothing of it is read.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge();
    std::string text;
    char buf[4096];
    // One byte past the bound tells a file that grew while it was read.
    while (text.size() <= maxBytes) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes + 1 - text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unreadable(errno);
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (text.size() > maxBytes) return tooLarge();
    ::close(fd);
    out.status = StoreFile::Status::Read;
    out.text = std::move(text);
    return out;
}

}  // namespace

StoreFile readStoreFile(const fs::path& path, std::size_t maxBytes) { return readRegularFile(path, maxBytes, true); }

StoreFile readUserFile(const fs::path& path, std::size_t maxBytes) { return readRegularFile(path, maxBytes, false); }

std::optional<std::string> readFileNoFollow(const fs::path& path, std::size_t maxBytes) {
    StoreFile file = readStoreFile(path, maxBytes);
    if (file.status != StoreFile::Status::Read) return std::nullopt;
    return std::move(file.text);
}

bool appendOwnerOnlyFile(const fs::path& path, const std::string& line) {
    const int fd = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    const bool ok = wek::utils::writeAll(fd, line);
    return (::close(fd) == 0) && ok;
}

bool appendOwnerOnlyLog(const fs::path& path, const std::string& line, std::size_t maxBytes) {
    // One rotation at a time among this process's writers, and among every process that logs to
    // the same folder (two servers on one home folder): two that both saw the file full would
    // otherwise both rename, and the second would replace the backup the first had just made.
    static std::mutex mutex;
    // Lines dropped per log and not yet told of (only logs that dropped some have one), and
    // whether the dropping was warned of; each is logged at most once a second.
    struct Dropped {
        std::size_t lines = 0;
        bool warned = false;
    };
    static std::map<std::string, Dropped> dropped;
    static ReportThrottle dropReports, resumeReports;
    std::lock_guard<std::mutex> lock(mutex);
    const Folder folder(path);
    if (folder.fd < 0) return false;  // a folder on the way is a link (or gone): nothing is written
    const std::string name = path.filename().string();
    const auto full = [&](struct stat& st) {
        return ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
               st.st_size > 0 && static_cast<std::size_t>(st.st_size) + line.size() > maxBytes;
    };
    struct stat st {};
    if (full(st)) {
        // Rotated only under the folder lock, never without it, and never waited for: a server
        // stopped while it holds the folder must not stall this one (each line tries again).
        const FolderLock folderLock(path.parent_path(), std::chrono::milliseconds(0));
        if (folderLock.held() && full(st)) {
            const std::string backup =
                fs::path(wek::utils::SafeFileSink::backupPath(path.string())).filename().string();
            if (::renameat(folder.fd, name.c_str(), folder.fd, backup.c_str()) != 0) {
                // No backup can be made: start afresh rather than let the log grow (checked first,
                // so no other file is emptied through a link).
                const int fd = openRegularFile(path, O_WRONLY);
                if (fd >= 0) {
                    const int emptied = ::ftruncate(fd, 0);
                    (void)emptied;  // if even that fails, the append below goes on as before
                    ::close(fd);
                }
            }
        } else if (!folderLock.held() && static_cast<std::size_t>(st.st_size) + line.size() > 2 * maxBytes) {
            // Appended past the bound meanwhile, up to a hard cap: beyond it lines are dropped.
            Dropped& these = dropped[path.string()];
            ++these.lines;
            if (!these.warned && dropReports.due()) {
                logger::warn("Sign-in debug log {} is full ({} bytes) and another process holds its folder: lines "
                             "are dropped until it can be rotated",
                             path.string(), st.st_size);
                these.warned = true;
            }
            return false;
        }
    }
    if (!appendOwnerOnlyFile(path, line)) return false;
    if (const auto it = dropped.find(path.string()); it != dropped.end()) {
        it->second.warned = false;
        if (resumeReports.due()) {
            logger::info("Sign-in debug log {} written again; {} lines were dropped", path.string(), it->second.lines);
            dropped.erase(it);
        }
    }
    return true;
}

}  // namespace wek::auth

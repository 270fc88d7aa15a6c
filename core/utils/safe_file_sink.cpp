#include "core/utils/safe_file_sink.hpp"

#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace wek::utils {

int openRegularFileNoFollow(const std::string& path, int extraFlags, int mode) {
    // O_NONBLOCK so a planted FIFO cannot hang the open; cleared again below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extraFlags, mode);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP) throw std::runtime_error("refusing to write " + path + ": it is a symbolic link");
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("refusing to write " + path + ": not a regular file");
    }
    // Another user who made the file first would read all we write (and could change it).
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        throw std::runtime_error("refusing to write " + path + ": it belongs to another user (uid " +
                                 std::to_string(st.st_uid) + ")");
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// The log holds the signed-in user's name, e-mail and id: it, its backup (the renamed log) and
// its lock are for the owner alone.
constexpr int kOwnerOnly = 0600;

// A file of ours made by an older version with wider rights is narrowed too.
void makeOwnerOnly(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, kOwnerOnly);
}

// A shared lock, waiting only briefly for a starting writer that holds the exclusive one while
// it empties the file. Without the lock the sink still writes (appending), so a process that
// holds the file locked cannot keep our programs from starting.
void takeSharedLock(int fd) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
        ::usleep(1000);
    }
}

// Whether the open file is the one at the path (not one rotated away or removed). Our open
// descriptor keeps the file's inode from being reused meanwhile.
bool isAtPath(int fd, const std::string& path) {
    struct stat own {};
    struct stat atPath {};
    return ::fstat(fd, &own) == 0 && ::lstat(path.c_str(), &atPath) == 0 && atPath.st_ino == own.st_ino &&
           atPath.st_dev == own.st_dev;
}

// The exclusive lock of one rotation, on a file of its own (the log itself carries every
// writer's shared lock). Given up after a short wait, so a process that holds it cannot stop
// our programs from logging: the rotation then goes on unlocked.
class RotationLock {
public:
    explicit RotationLock(const std::string& path) {
        try {
            fd_ = openRegularFileNoFollow(path, 0, kOwnerOnly);
            makeOwnerOnly(fd_);
        } catch (const std::exception&) {
            return;
        }
        for (int attempt = 0; attempt < 200; ++attempt) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
            ::usleep(1000);
        }
    }
    ~RotationLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

namespace {

void tellStandardError(const std::string& text) {
    const std::string line = text + "\n";
    (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

SafeFileSink::SafeFileSink(const std::string& path, std::size_t maxBytes, Opening opening)
    : path_(path),
      backup_(backupPath(path)),
      lockPath_(path + ".lock"),
      maxBytes_(maxBytes == 0 ? kDefaultMaxBytes : maxBytes),
      opening_(opening) {
    fd_ = openRegularFileNoFollow(path, O_APPEND, kOwnerOnly);
    makeOwnerOnly(fd_);
    if (opening_ == Opening::StandardStreams) {
        ontoStandardStreams();
        takeSharedLock(fd_);
        return;
    }
    if (testHooks::afterSharedLogOpened) testHooks::afterSharedLogOpened();
    claimOrJoin();
}

void SafeFileSink::claimOrJoin() {
    // The exclusive lock says only that no live writer holds the opened file. A rotation by another
    // program may have moved it to the backup after we opened it, and its writers left it for the
    // new file: that file is the backup now, not ours to empty, and the new file is the one to
    // join. Checked once the lock is held: no program of ours can rename the file meanwhile, as a
    // rotation holds the file it renames locked shared.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const bool alone = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
        if (isAtPath(fd_, path_)) {
            // No live writer has the file open: this is a first start, which empties it.
            if (alone && ::ftruncate(fd_, 0) != 0) {
                // Not fatal: the file stays usable, only older content remains.
            }
            break;
        }
        ::close(fd_);  // releases the lock on the file rotated away
        fd_ = -1;
        fd_ = openRegularFileNoFollow(path_, O_APPEND, kOwnerOnly);
        makeOwnerOnly(fd_);
    }
    takeSharedLock(fd_);  // converts the exclusive lock, or joins the running writers
}

SafeFileSink::~SafeFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SafeFileSink::backupPath(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || (slash != std::string::npos && dot <= slash + 1)) return path + ".1";
    return path.substr(0, dot) + ".1" + path.substr(dot);
}

void SafeFileSink::ontoStandardStreams() {
    ::dup2(fd_, STDOUT_FILENO);
    ::dup2(fd_, STDERR_FILENO);
}

void SafeFileSink::reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    try {
        fd_ = openRegularFileNoFollow(path_, O_APPEND, kOwnerOnly);
        makeOwnerOnly(fd_);
        takeSharedLock(fd_);
        if (opening_ == Opening::StandardStreams) ontoStandardStreams();
        if (refusedSaid_) tellStandardError("wek: writing the log " + path_ + " again");
        refusedSaid_ = false;
    } catch (const std::exception& e) {
        // Something not ours stands at the path: lines are dropped until it is gone, which is
        // said once (each line tries again, so the log resumes by itself).
        fd_ = -1;
        if (!refusedSaid_) tellStandardError(std::string("wek: log lines are dropped: ") + e.what());
        refusedSaid_ = true;
    }
}

bool SafeFileSink::makeRoom(std::size_t incoming) {
    if (fd_ < 0) reopen();
    if (fd_ < 0) return false;
    struct stat own {};
    if (::fstat(fd_, &own) != 0) return true;
    if (static_cast<std::size_t>(own.st_size) + incoming <= maxBytes_ || own.st_size == 0) return true;
    // Checked and renamed under a lock our programs share: two writers that both saw the file
    // full would otherwise rename twice, the second time over the backup just made.
    const RotationLock lock(lockPath_);
    const bool stillThere = isAtPath(fd_, path_);
    if (stillThere && ::rename(path_.c_str(), backup_.c_str()) != 0) {
        // No backup can be made (something odd at its path): empty the file rather than let it grow.
        if (::ftruncate(fd_, 0) != 0) {
            // Then the line is appended all the same; nothing else can be done here.
        }
        return true;
    }
    // Rotated, by us or by another of our programs: the path holds the new file.
    reopen();
    return fd_ >= 0;
}

void SafeFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!makeRoom(formatted.size())) return;
    // A failed write (a full disk) must not break the program that logs: the line is lost.
    (void)writeAll(fd_, formatted.data(), formatted.size());
}

}  // namespace wek::utils

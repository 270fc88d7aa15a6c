#include "core/utils/safe_file_sink.hpp"

#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// A shared lock, waiting only a few ms for a starting writer that holds the exclusive one while
// it empties the file. Without it the sink still writes (appending) and tries again with each
// line, so a process that holds the file locked (a stopped one) cannot keep our programs from
// logging, nor make them wait.
bool takeSharedLock(int fd) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || attempt >= 5) return false;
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
// writer's shared lock). Waited for at most wait: a writer never waits long for another
// program's rotation (one that is stopped would stall every thread that logs), it leaves the
// rotation to a later line. why() says what kept it when it is not held.
class RotationLock {
public:
    RotationLock(const std::string& path, std::chrono::milliseconds wait) {
        try {
            fd_ = openRegularFileNoFollow(path, 0, kOwnerOnly);
            makeOwnerOnly(fd_);
        } catch (const std::exception& e) {
            why_ = e.what();
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
            ::usleep(500);
        }
        why_ = "another program holds its rotation lock " + path;
    }
    ~RotationLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;

    bool held() const { return held_; }
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    bool held_ = false;
    std::string why_;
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
        shared_ = takeSharedLock(fd_);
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
    shared_ = takeSharedLock(fd_);  // converts the exclusive lock, or joins the running writers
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
    shared_ = false;
    try {
        fd_ = openRegularFileNoFollow(path_, O_APPEND, kOwnerOnly);
        makeOwnerOnly(fd_);
        shared_ = takeSharedLock(fd_);
        if (opening_ == Opening::StandardStreams) ontoStandardStreams();
    } catch (const std::exception& e) {
        // Something not ours stands at the path: lines are dropped until it is gone (each line
        // tries again, so the log resumes by itself).
        fd_ = -1;
        sayDropping(e.what());
    }
}

void SafeFileSink::sayDropping(const std::string& why) {
    if (!dropSaid_ && dropReports_.due()) {
        tellStandardError("wek: log lines are dropped: " + why);
        dropSaid_ = true;
    }
    dropping_ = why;
}

bool SafeFileSink::makeRoom(std::size_t incoming) {
    if (fd_ < 0) reopen();
    if (fd_ < 0) return false;
    // Our shared lock keeps a starting program from emptying the file, and a rotation renames
    // only a file it holds so; one not had at the open is asked for again with each line.
    if (!shared_) shared_ = ::flock(fd_, LOCK_SH | LOCK_NB) == 0;
    struct stat own {};
    if (::fstat(fd_, &own) != 0) return true;
    const auto size = static_cast<std::size_t>(own.st_size);
    if (size + incoming <= maxBytes_ || size == 0) return true;
    if (!isAtPath(fd_, path_)) {
        // Another program rotated it: the path holds the new file, which needs no lock to join.
        reopen();
        return fd_ >= 0;
    }
    // Checked again and renamed under a lock our programs share: two writers that both saw the
    // file full would otherwise rename twice, the second time over the backup just made.
    // Below the hard cap a busy lock costs nothing (the line is appended, a later one rotates);
    // at the cap a few ms are worth waiting for, as the holder is most likely one of ours that
    // was only preempted.
    const bool atCap = size + incoming > 2 * maxBytes_;
    const RotationLock lock(lockPath_, std::chrono::milliseconds(atCap ? 10 : 0));
    if (lock.held() && shared_) {
        if (!isAtPath(fd_, path_)) {
            reopen();  // rotated by another program between our look and the lock
            return fd_ >= 0;
        }
        if (::rename(path_.c_str(), backup_.c_str()) != 0) {
            // No backup can be made (something odd at its path): empty the file rather than let it grow.
            if (::ftruncate(fd_, 0) != 0) {
                // Then the line is appended all the same; nothing else can be done here.
            }
            return true;
        }
        reopen();
        return fd_ >= 0;
    }
    // Not ours to rotate now: the line is appended and a later one tries again, up to a hard cap
    // that keeps the file bounded however long the holder takes.
    if (!atCap) return true;
    sayDropping("the log " + path_ + " is full (" + std::to_string(size) + " bytes) and cannot be rotated: " +
                (lock.held() ? "another program holds the log locked" : lock.why()));
    return false;
}

void SafeFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (!makeRoom(formatted.size())) {
        ++dropped_;
        return;
    }
    dropSaid_ = false;
    if (dropped_ > 0 && resumeReports_.due()) {
        tellStandardError("wek: writing the log " + path_ + " again; " + std::to_string(dropped_) +
                          " lines were dropped");
        // Where the lines are missing, the log says how many, and why (a line past the room made).
        spdlog::memory_buf_t notice;
        const std::string text = std::to_string(dropped_) + " log lines were dropped: " + dropping_;
        formatter_->format(spdlog::details::log_msg(msg.logger_name, spdlog::level::warn, text), notice);
        (void)writeAll(fd_, notice.data(), notice.size());
        dropped_ = 0;
    }
    // A failed write (a full disk) must not break the program that logs: the line is lost.
    (void)writeAll(fd_, formatted.data(), formatted.size());
}

}  // namespace wek::utils

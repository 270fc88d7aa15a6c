#include "core/server/process_control.hpp"

#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"
#include "core/utils/safe_file_sink.hpp"
#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace logger = wek::utils::logger;
namespace fs = std::filesystem;

namespace wek::server {

namespace {

// Longer than any PID file of ours: what is larger is someone else's.
constexpr std::size_t kMaxPidFileBytes = 64;

bool processAlive(long pid) {
    if (pid < 1) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void removeFile(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);  // unlinks a planted link itself, never its target
}

}  // namespace

std::string liveIpcEndpoint(const std::vector<std::string>& endpoints) {
    for (const std::string& endpoint : endpoints) {
        const std::string path = utils::ipcFilePath(endpoint);
        if (!path.empty() && path != "*" && utils::ipcSocketInUse(path)) return endpoint;
    }
    return {};
}

namespace {

// What a PID file of ours holds: "<pid>\n<daemon|normal>\n".
struct PidFileContent {
    long pid = 0;
    std::string mode;
};

// The content of the file at path when it reads as a PID file of ours (a regular file of this
// user holding a number line and a mode line); otherwise why not, in words. An empty file (a
// write cut short) counts as stale, with pid 0.
std::optional<PidFileContent> readPidFile(const std::string& path, std::string& problem) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        problem = S_ISLNK(info.st_mode) ? "it is a symbolic link" : "it is not a regular file";
        return std::nullopt;
    }
    if (info.st_uid != ::geteuid()) {
        problem = "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
        return std::nullopt;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    std::string content;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() <= kMaxPidFileBytes)
        content.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (content.empty()) return PidFileContent{};
    static const std::regex shape("([0-9]{1,19})\n(daemon|normal)\n?");
    std::smatch match;
    if (content.size() > kMaxPidFileBytes || !std::regex_match(content, match, shape)) {
        problem = "it does not read as a PID file (a process id line, then \"daemon\" or \"normal\")";
        return std::nullopt;
    }
    PidFileContent parsed;
    errno = 0;
    parsed.pid = std::strtol(match[1].str().c_str(), nullptr, 10);
    if (errno == ERANGE) parsed.pid = 0;
    parsed.mode = match[2].str();
    return parsed;
}

}  // namespace

PidCheck checkExistingPidFile(const std::string& path, bool force) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return PidCheck::Proceed;

    std::string problem;
    const std::optional<PidFileContent> content = readPidFile(path, problem);
    if (!content) {
        logger::error("Not using {} as the PID file: {}; it was left as it is (remove it, or choose another "
                      "--pid-file)",
                      path, problem);
        return PidCheck::NotAPidFile;
    }
    const long pid = content->pid;
    if (!processAlive(pid)) {
        logger::info("Removing stale PID file from previous run: {}", path);
        removeFile(path);
        return PidCheck::Proceed;
    }
    if (force) {
        logger::warn("Force flag set: removing PID file even though process {} appears running", pid);
        removeFile(path);
        return PidCheck::Proceed;
    }
    if (content->mode == "daemon") {
        logger::error("Daemon process already running (PID: {}). PID file: {}", pid, path);
        logger::error("Cannot start new process when daemon is running. Stop the daemon first.");
        logger::error("Or use --force flag to force remove the PID file");
        return PidCheck::DaemonRunning;
    }
    logger::info("Existing non-daemon process detected (PID: {}). Starting new process.", pid);
    removeFile(path);
    return PidCheck::Proceed;
}

bool writePidFile(const std::string& path, bool daemon) {
    int fd = -1;
    try {
        // O_EXCL: the check above removed any file of ours; one that appeared since is not.
        fd = wek::utils::openRegularFileNoFollow(path, O_EXCL, 0644);
    } catch (...) {
        return false;
    }
    const std::string text = std::to_string(::getpid()) + "\n" + (daemon ? "daemon" : "normal") + "\n";
    bool ok = wek::utils::writeAll(fd, text);
    ::fchmod(fd, 0644);
    ::close(fd);
    return ok;
}

bool removePidFileIfOurs(const std::string& path) {
    std::string problem;
    const std::optional<PidFileContent> content = readPidFile(path, problem);
    if (!content || content->pid != static_cast<long>(::getpid())) return false;
    return ::unlink(path.c_str()) == 0;
}

std::string daemonLogFile() {
    if (const char* file = std::getenv("WEK_LOG_FILE")) return file;
    if (const char* home = std::getenv("HOME")) return std::string(home) + "/Library/Logs/wek-interface-server.log";
    return "/var/log/wek-interface-server.log";
}

namespace {

// How long the launcher waits for the daemon's word: a start binds, finds the manifests and
// loads the stub, which takes well under a second.
constexpr int kDaemonStartWaitMs = 30000;

// The messages of the last error lines the daemon wrote to its log after `from` (its size at the
// launch): what its launcher repeats.
std::vector<std::string> lastErrors(const std::string& logFile, off_t from) {
    constexpr off_t kTailBytes = 8192;
    constexpr std::size_t kMostLines = 4;
    std::vector<std::string> errors;
    const int fd = ::open(logFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errors;
    struct stat info {};
    std::string tail;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // A rotation since the launch starts the file anew: then all of it is this run's.
        if (info.st_size < from) from = 0;
        const off_t start = std::max(from, info.st_size > kTailBytes ? info.st_size - kTailBytes : 0);
        tail.resize(static_cast<std::size_t>(info.st_size - start));
        const ssize_t n = ::pread(fd, tail.data(), tail.size(), start);
        tail.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    const std::string marker = "] [error] ";
    std::size_t begin = 0;
    while (begin < tail.size()) {
        std::size_t end = tail.find('\n', begin);
        if (end == std::string::npos) end = tail.size();
        const std::size_t at = tail.find(marker, begin);
        if (at != std::string::npos && at < end) errors.push_back(tail.substr(at + marker.size(), end - at - marker.size()));
        begin = end + 1;
    }
    if (errors.size() > kMostLines) errors.erase(errors.begin(), errors.end() - kMostLines);
    return errors;
}

// The launching process: waits for the daemon's byte, or for the pipe to close without one (the
// daemon ended), and exits with the outcome.
[[noreturn]] void awaitDaemon(int readFd, pid_t child, const std::string& logFile, off_t logStart) {
    ::waitpid(child, nullptr, 0);  // the first child ends at once, after its own fork
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonStartWaitMs);
    char byte = 0;
    ssize_t got = -1;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd wait{readFd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        got = ::read(readFd, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    if (got == 1) std::_Exit(0);
    if (got == 0) {
        logger::error("The daemon did not start; its log says why: {}", logFile);
        for (const std::string& line : lastErrors(logFile, logStart)) logger::error("The daemon said: {}", line);
    } else {
        logger::error("The daemon has not reported a start within {} s; see its log: {}", kDaemonStartWaitMs / 1000,
                      logFile);
    }
    std::_Exit(1);
}

}  // namespace

int daemonize() {
    // Made before the fork, so a log the daemon cannot open is refused in the launcher's words.
    const std::string logFile = daemonLogFile();
    fs::path parent = fs::path(logFile).parent_path();
    if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);  // throws: fatal error
    int fd = wek::utils::openRegularFileNoFollow(logFile, O_APPEND, 0600);  // throws in words: fatal error
    // A log of ours from an older version, made 0644, is narrowed: it holds the user's name.
    ::fchmod(fd, 0600);

    struct stat logInfo {};
    const off_t logStart = ::fstat(fd, &logInfo) == 0 ? logInfo.st_size : 0;

    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) {
        ::close(ready[1]);
        ::close(fd);
        awaitDaemon(ready[0], pid, logFile, logStart);
    }
    ::close(ready[0]);
    if (::setsid() < 0) std::exit(1);
    pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) std::_Exit(0);

    if (::chdir("/") != 0) {
        // "/" always exists; nothing sensible to do otherwise
    }
    ::close(STDIN_FILENO);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull >= 0 && devNull != STDIN_FILENO) {
        ::dup2(devNull, STDIN_FILENO);
        ::close(devNull);
    }
    // Standard error is the logger's console sink: in the daemon its lines go to the log file,
    // which rotates like the shared log (the sink's size bound).
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
    logger::rotateConsoleInto(logFile);
    // Files the daemon creates must not be world-writable.
    ::umask(022);
    return ready[1];
}

void reportDaemonReady(int fd) {
    if (fd < 0) return;
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
    ::close(fd);
}

}  // namespace wek::server

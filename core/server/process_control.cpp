#include "core/server/process_control.hpp"

#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"
#include "core/utils/safe_file_sink.hpp"
#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace logger = wek::utils::logger;
namespace fs = std::filesystem;

namespace wek::server {

namespace {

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

PidCheck checkExistingPidFile(const std::string& path, bool force) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return PidCheck::Proceed;

    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return PidCheck::Proceed;
    std::string content;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && content.size() < 4096) content.append(buf, static_cast<size_t>(n));
    ::close(fd);

    long pid = 0;
    std::string mode;
    {
        const char* start = content.c_str();
        char* end = nullptr;
        pid = std::strtol(start, &end, 10);
        if (end == start) pid = 0;
        std::string rest = content.substr(static_cast<size_t>(end - start));
        auto nl = rest.find('\n');
        if (nl != std::string::npos) {
            rest = rest.substr(nl + 1);
            mode = rest.substr(0, rest.find('\n'));
        }
    }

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
    if (mode == "daemon") {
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
        fd = wek::utils::openRegularFileNoFollow(path, O_TRUNC, 0644);
    } catch (...) {
        return false;
    }
    const std::string text = std::to_string(::getpid()) + "\n" + (daemon ? "daemon" : "normal") + "\n";
    bool ok = wek::utils::writeAll(fd, text);
    ::fchmod(fd, 0644);
    ::close(fd);
    return ok;
}

std::string daemonLogFile() {
    if (const char* file = std::getenv("WEK_LOG_FILE")) return file;
    if (const char* home = std::getenv("HOME")) return std::string(home) + "/Library/Logs/wek-interface-server.log";
    return "/var/log/wek-interface-server.log";
}

void daemonize() {
    pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) std::_Exit(0);
    if (::setsid() < 0) std::exit(1);
    pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) std::_Exit(0);

    if (::chdir("/") != 0) {
        // "/" always exists; nothing sensible to do otherwise
    }
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);

    const std::string logFile = daemonLogFile();
    fs::path parent = fs::path(logFile).parent_path();
    if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);  // throws: fatal error

    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        if (fd != STDOUT_FILENO && fd != STDERR_FILENO) ::close(fd);
    }
    // Files the daemon creates must not be world-writable.
    ::umask(022);
}

}  // namespace wek::server

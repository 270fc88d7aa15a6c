#include "core/server/startup_lock.hpp"

#include "core/utils/ipc_socket.hpp"
#include "core/utils/logger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace wek::server {

namespace logger = utils::logger;

StartupLock::~StartupLock() {
    // Closed, never unlocked: a daemon's forks share these locks, and an unlock in the
    // launching process would release the daemon's too.
    for (const int fd : fds) ::close(fd);
}

std::string StartupLock::acquire(const std::vector<std::string>& endpoints) {
    for (const std::string& endpoint : endpoints) {
        const std::string socketPath = utils::ipcFilePath(endpoint);
        if (socketPath.empty() || socketPath == "*") continue;
        const std::string path = socketPath + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            logger::debug("Start-up lock {} not taken: {}", path, std::strerror(errno));
            continue;
        }
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_uid != ::geteuid()) {
            ::close(fd);
            // Its owner could hold it to keep us from starting, or read when we do.
            throw std::runtime_error("refusing the lock file " + path + ": it belongs to another user (uid " +
                                     std::to_string(info.st_uid) + "); remove it or use another address");
        }
        int rc = 0;
        while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return endpoint;
            logger::debug("Start-up lock {} not taken: {}", path, std::strerror(error));
            continue;
        }
        fds.push_back(fd);
    }
    return {};
}

}  // namespace wek::server

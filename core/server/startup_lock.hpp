#pragma once

#include <string>
#include <vector>

namespace wek::server {

// Exclusive locks (flock) on a file beside each ipc socket file a start will bind ("<socket
// path>.lock", mode 0600, left in place), held from before the live-server probe until the
// process ends: of two servers started at once on one address, the second sees the lock and
// does not start, instead of both probing a free address and the later bind replacing the
// other's socket file. A daemon keeps the locks across its forks.
class StartupLock {
public:
    StartupLock() = default;
    ~StartupLock();
    StartupLock(const StartupLock&) = delete;
    StartupLock& operator=(const StartupLock&) = delete;

    // Locks every endpoint with a socket file; the first endpoint whose lock another process
    // holds, or empty. A lock file that cannot be opened is passed over: the bind then reports
    // what is wrong with the folder. One that belongs to another user throws
    // std::runtime_error naming it.
    std::string acquire(const std::vector<std::string>& endpoints);

private:
    std::vector<int> fds;
};

}  // namespace wek::server

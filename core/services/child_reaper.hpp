#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace wek::services::executor {

// Collects the exit status of child processes handed to it, so runners that end after their
// create has returned leave no zombies. Its thread runs only while children are pending.
class ChildReaper {
public:
    ChildReaper() = default;
    ~ChildReaper();

    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Watched every 200 ms until it has ended.
    void add(pid_t pid);

private:
    void run();
    void sweepLocked();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<pid_t> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace wek::services::executor

/*
 * Polls a list of child pids with non-blocking waitpid calls from one background thread, which the
 * first accepted add starts. mutex_ guards the list and the stop flag, and sweeps run with it
 * held, so they never overlap an add.
 */
#include "core/services/child_reaper.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace wek::services::executor {

ChildReaper::~ChildReaper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        sweepLocked();
    }
    wake_.notify_all();
    // Joined after the lock is released, since run needs the mutex to see stopping_. Children
    // still alive are not waited for.
    if (thread_.joinable()) thread_.join();
}

void ChildReaper::add(pid_t pid) {
    if (pid <= 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    pending_.push_back(pid);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
}

void ChildReaper::sweepLocked() {
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [](pid_t pid) {
                                      int status = 0;
                                      // Asking for one pid at a time leaves the exit status of
                                      // other children to their own waiters; 0 means still
                                      // running.
                                      const pid_t r = ::waitpid(pid, &status, WNOHANG);
                                      // Ended, or not ours to wait for any more.
                                      return r == pid || (r < 0 && errno == ECHILD);
                                  }),
                   pending_.end());
}

void ChildReaper::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (pending_.empty()) {
            wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        } else {
            // A new pid does not cut this wait short; the next sweep includes it.
            wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; });
        }
        sweepLocked();
    }
}

}  // namespace wek::services::executor

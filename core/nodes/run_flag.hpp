#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wek::nodes {

// The running flag of a node with a thread of its own: clearing it ends that thread's pause at
// once, so a stop never waits out an interval.
class RunFlag {
public:
    bool isSet() const { return set_; }
    void set() { set_ = true; }
    void clear() {
        {
            std::lock_guard lock(mutex_);
            set_ = false;
        }
        cleared_.notify_all();
    }
    // Waits up to timeout (not at all for none); whether the flag is still set.
    bool pause(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (timeout.count() > 0) cleared_.wait_for(lock, timeout, [this] { return !set_; });
        return set_;
    }

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable cleared_;
};

}  // namespace wek::nodes

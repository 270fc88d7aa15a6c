#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace wek::utils {

// A mutex that hands itself over in the order it was asked for. A plain mutex lets the thread
// that just unlocked take it again before a waiting one wakes, so a caller that locks once per
// step (a batch's attempts, one after the other) could hold off every other caller for all of
// its steps. Usable with std::lock_guard and std::unique_lock; not recursive.
//
// Each waiter sleeps on a signal of its own and the unlocker hands the mutex straight to the
// first in line, waking only that one: with many callers waiting, a shared signal would wake
// them all at every hand-over for one of them to go on.
class FairMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!held_) {
            held_ = true;
            return;
        }
        Waiter self;
        waiters_.push_back(&self);
        self.signal.wait(lock, [&] { return self.granted; });
    }
    void unlock() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        Waiter* next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;  // held_ stays true: the mutex passes to it directly
        // Under the lock: the waiter's signal lives on its stack, and it may leave (and take its
        // signal with it) as soon as the lock is free.
        next->signal.notify_one();
    }

    // The holder and the callers waiting behind it.
    std::uint64_t queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return (held_ ? 1u : 0u) + waiters_.size();
    }

private:
    struct Waiter {
        std::condition_variable signal;
        bool granted = false;
    };
    std::mutex mutex_;
    bool held_ = false;
    std::deque<Waiter*> waiters_;  // in the order they asked
};

}  // namespace wek::utils

#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace wek::utils {

// A mutex that hands itself over in the order it was asked for. A plain mutex lets the thread
// that just unlocked take it again before a waiting one wakes, so a caller that locks once per
// step (a batch's attempts, one after the other) could hold off every other caller for all of
// its steps. Usable with std::lock_guard and std::unique_lock; not recursive.
class FairMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

    // The holder and the callers waiting behind it.
    std::uint64_t queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_ - serving_;
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace wek::utils

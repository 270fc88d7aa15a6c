#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wek::test {

// A latch a test's worker blocks on until the test opens it; the test can await how many
// workers have come to it. Opened on destruction, so a failed assertion leaves nothing held.
class Gate {
public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { release(); }

    // Blocks until the gate opens; a minute at most, so a test that never opens it still ends.
    void pass() {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return open_; });
    }
    bool awaitEntered(int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return entered_ >= n; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int entered_ = 0;
};

}  // namespace wek::test

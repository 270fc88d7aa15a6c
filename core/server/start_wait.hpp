#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wek {

// Where a request read while the server starts waits until the start has succeeded or failed.
class StartWait {
public:
    // The start has ended (the state it left is set before).
    void finished() {
        {
            std::lock_guard<std::mutex> lock(mutex);
        }
        ended.notify_all();
    }
    // Waits at most `limit` while `starting()` holds.
    template <typename Starting>
    void await(std::chrono::steady_clock::duration limit, Starting starting) {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait_for(lock, limit, [&] { return !starting(); });
    }

private:
    std::mutex mutex;
    std::condition_variable ended;
};

}  // namespace wek

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace wek {

// A daemon's idle time-out: its timer counts from the start when no client comes, and from the
// first check after its last client left; a client is a connection that has sent a request.
// Outside daemon mode it watches nothing and only waits for its stop.
class IdleMonitor {
public:
    IdleMonitor(bool daemonMode, uint32_t idleTimeoutMs, std::function<std::size_t()> clientCount);
    ~IdleMonitor();
    IdleMonitor(const IdleMonitor&) = delete;
    IdleMonitor& operator=(const IdleMonitor&) = delete;

    // Ends the watch (it is not started again); the thread is joined by the destructor.
    void stop();
    bool timedOut() const { return timeoutReached; }
    // A request began: a timer running starts again once no client is left.
    void requestBegun() { timerActive = false; }

private:
    void loop();

    const bool daemonMode;
    const uint32_t idleTimeoutMs;
    const std::function<std::size_t()> clientCount;
    std::atomic<bool> running{true};
    std::atomic<bool> timerActive{false};
    std::atomic<bool> timeoutReached{false};
    std::chrono::steady_clock::time_point idleStart;  // the monitor thread's alone
    std::mutex wakeMutex;
    std::condition_variable wake;
    std::thread thread;  // last: started once the rest is set
};

}  // namespace wek

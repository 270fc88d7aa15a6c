#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace wek::auth {

// A stop for the waits of one sign-in (its pause before the exchange, its requests to the
// service): once cancel() has been called from any thread, every such wait ends at once.
class RequestCancel {
public:
    RequestCancel();
    ~RequestCancel();
    RequestCancel(const RequestCancel&) = delete;
    RequestCancel& operator=(const RequestCancel&) = delete;

    // Cancels every RequestCancel of the process: a stopping server waits for no service.
    static void cancelAll();

    void cancel();
    bool cancelled() const;
    // Waits until cancel(), until done() holds (checked again at every wake()) or until the
    // deadline; true when cancelled.
    bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done = {}) const;
    // Makes the waits check their done() again.
    void wake() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool cancelled_ = false;
};

}  // namespace wek::auth

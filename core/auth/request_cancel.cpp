#include "core/auth/request_cancel.hpp"

namespace wek::auth {

void RequestCancel::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

bool RequestCancel::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

bool RequestCancel::waitUntil(std::chrono::steady_clock::time_point deadline,
                              const std::function<bool()>& done) const {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return cancelled_ || (done && done()); });
    return cancelled_;
}

void RequestCancel::wake() const {
    // Taken so that a wait between its check of done() and its sleep cannot miss the wake.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
}

}  // namespace wek::auth

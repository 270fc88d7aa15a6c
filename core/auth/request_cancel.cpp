/*
 * Lets one thread end another thread's wait early. Each object is listed in a process-wide set
 * from construction to destruction, so cancelAll() can reach the live ones. cancel() sets a flag
 * under the object's own mutex and notifies; waitUntil() sleeps on that same mutex and condition
 * variable.
 */
#include "core/auth/request_cancel.hpp"

#include <set>

namespace wek::auth {

namespace {

std::mutex& liveMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<RequestCancel*>& live() {
    static std::set<RequestCancel*> cancels;
    return cancels;
}

}  // namespace

RequestCancel::RequestCancel() {
    std::lock_guard<std::mutex> lock(liveMutex());
    live().insert(this);
}

RequestCancel::~RequestCancel() {
    std::lock_guard<std::mutex> lock(liveMutex());
    live().erase(this);
}

void RequestCancel::cancelAll() {
    std::lock_guard<std::mutex> lock(liveMutex());
    // Lock order is the registry first, then the object's own mutex. Holding the registry lock
    // also keeps a destructor from finishing while its object is being cancelled.
    for (RequestCancel* cancel : live()) cancel->cancel();
}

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
    // done() runs with mutex_ held, so it must not call back into this object.
    cv_.wait_until(lock, deadline, [&] { return cancelled_ || (done && done()); });
    return cancelled_;
}

void RequestCancel::wake() const {
    // Taken so that a wait between its check of done() and its sleep cannot miss the wake.
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
}

}  // namespace wek::auth

#include "core/device/stream_manager.hpp"

#include <utility>

namespace wek::device::stubs::kadrel::internal {

void StreamManager::startStreaming(const std::string&, const std::string&, const StringMap&) {
    std::lock_guard lock(mutex_);
    streaming_ = true;
}

void StreamManager::stopStreaming(const std::string&, const std::string&) {
    std::lock_guard lock(mutex_);
    streaming_ = false;
}

void StreamManager::clear() {
    std::lock_guard lock(mutex_);
    streaming_ = false;
    subscriptions_.clear();
}

Subscription StreamManager::subscribe(const std::string& feature, const std::string& streamId,
                                      StreamDataCallback callback, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    subscriptions_[id] = Entry{feature, streamId, std::move(callback)};
    return Subscription{id, true};
}

void StreamManager::unsubscribe(Subscription subscription) {
    if (!subscription.valid) return;
    std::lock_guard lock(mutex_);
    subscriptions_.erase(subscription.id);
}

bool StreamManager::isStreaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

}  // namespace wek::device::stubs::kadrel::internal

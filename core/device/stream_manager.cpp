#include "core/device/stream_manager.hpp"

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
}

bool StreamManager::isStreaming() const {
    std::lock_guard lock(mutex_);
    return streaming_;
}

}  // namespace wek::device::stubs::kadrel::internal

#include "core/device/stream_manager.hpp"

namespace wek::device::stubs::kadrel::internal {

std::optional<std::string> StreamManager::portTaken(const std::string& feature, std::uint32_t streamId,
                                                    std::uint16_t port) const {
    for (const auto& [id, claim] : claims_) {
        if (claim.port != port || (id == streamId && claim.feature == feature)) continue;
        return "Port " + std::to_string(port) + " is already in use by " + claim.feature + " stream " +
               std::to_string(id);
    }
    return std::nullopt;
}

std::optional<std::string> StreamManager::claim(const std::string& feature, std::uint32_t streamId,
                                                std::uint16_t port) {
    std::lock_guard lock(mutex_);
    if (const auto it = claims_.find(streamId); it != claims_.end()) {
        return "Stream id " + std::to_string(streamId) + " is already in use by the " + it->second.feature +
               " feature";
    }
    if (auto taken = portTaken(feature, streamId, port)) return taken;
    claims_[streamId] = {feature, port};
    return std::nullopt;
}

std::optional<std::string> StreamManager::movePort(const std::string& feature, std::uint32_t streamId,
                                                   std::uint16_t port) {
    std::lock_guard lock(mutex_);
    const auto it = claims_.find(streamId);
    if (it == claims_.end() || it->second.feature != feature) {
        return "Stream id " + std::to_string(streamId) + " is not held by the " + feature + " feature";
    }
    if (auto taken = portTaken(feature, streamId, port)) return taken;
    it->second.port = port;
    return std::nullopt;
}

void StreamManager::release(const std::string& feature, std::uint32_t streamId) {
    std::lock_guard lock(mutex_);
    const auto it = claims_.find(streamId);
    if (it != claims_.end() && it->second.feature == feature) claims_.erase(it);
}

void StreamManager::releaseAll(const std::string& feature) {
    std::lock_guard lock(mutex_);
    std::erase_if(claims_, [&](const auto& entry) { return entry.second.feature == feature; });
}

void StreamManager::clear() {
    std::lock_guard lock(mutex_);
    claims_.clear();
}

}  // namespace wek::device::stubs::kadrel::internal

/*
 * Keeps two maps under one mutex: which feature holds a stream id, and which id a port feeds. A
 * claim enters both, movePort swaps the port entry, and the release methods take out both, so the
 * id behind a port entry has a holder at each unlock. The lookups with at() rely on that. Refusals
 * come back as text and change nothing.
 */
#include "core/device/stream_manager.hpp"

namespace wek::device::stubs::kadrel::internal {

std::optional<std::string> StreamManager::portTaken(const std::string& feature, std::uint32_t streamId,
                                                    std::uint16_t port) const {
    const auto it = ports_.find(port);
    if (it == ports_.end()) return std::nullopt;
    const std::string& holder = holders_.at(it->second);
    // A stream asking for the port it already has is no conflict: stream 5 on port 9001 may be
    // moved to 9001.
    if (it->second == streamId && holder == feature) return std::nullopt;
    return "Port " + std::to_string(port) + " is already in use by " + holder + " stream " + std::to_string(it->second);
}

void StreamManager::releasePortLocked(std::uint32_t streamId) {
    std::erase_if(ports_, [&](const auto& entry) { return entry.second == streamId; });
}

std::optional<std::string> StreamManager::claim(const std::string& feature, std::uint32_t streamId,
                                                std::uint16_t port) {
    std::lock_guard lock(mutex_);
    // A claim is refused even when the same feature already holds the id, so claiming twice needs
    // a release in between.
    if (const auto it = holders_.find(streamId); it != holders_.end()) {
        return "Stream id " + std::to_string(streamId) + " is already in use by the " + it->second + " feature";
    }
    if (auto taken = portTaken(feature, streamId, port)) return taken;
    holders_[streamId] = feature;
    ports_[port] = streamId;
    return std::nullopt;
}

std::optional<std::string> StreamManager::movePort(const std::string& feature, std::uint32_t streamId,
                                                   std::uint16_t port) {
    std::lock_guard lock(mutex_);
    const auto it = holders_.find(streamId);
    if (it == holders_.end() || it->second != feature) {
        return "Stream id " + std::to_string(streamId) + " is not held by the " + feature + " feature";
    }
    if (auto taken = portTaken(feature, streamId, port)) return taken;
    // The old port is given up only after the new one has passed the check, so a refused move
    // leaves the stream where it was.
    releasePortLocked(streamId);
    ports_[port] = streamId;
    return std::nullopt;
}

void StreamManager::release(const std::string& feature, std::uint32_t streamId) {
    std::lock_guard lock(mutex_);
    const auto it = holders_.find(streamId);
    if (it == holders_.end() || it->second != feature) return;
    holders_.erase(it);
    releasePortLocked(streamId);
}

void StreamManager::releaseAll(const std::string& feature) {
    std::lock_guard lock(mutex_);
    // Ports go first because the test looks up their holder; with the holders erased before, at()
    // would throw.
    std::erase_if(ports_, [&](const auto& entry) { return holders_.at(entry.second) == feature; });
    std::erase_if(holders_, [&](const auto& entry) { return entry.second == feature; });
}

void StreamManager::clear() {
    std::lock_guard lock(mutex_);
    holders_.clear();
    ports_.clear();
}

}  // namespace wek::device::stubs::kadrel::internal

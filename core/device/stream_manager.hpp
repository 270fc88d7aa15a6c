#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace wek::device::stubs::kadrel::internal {

// The stream ids and ports taken on the headset, shared by both stream features: the headset
// has one stream-id space, and a port receives one stream. A feature claims a stream's id and
// port before it adds the stream and releases them when the stream is gone; whatever another
// feature holds is refused in words.
class StreamManager {
public:
    // The refusal when the id or the port is another stream's; otherwise the claim is made.
    std::optional<std::string> claim(const std::string& feature, std::uint32_t streamId, std::uint16_t port);
    // Moves a claimed stream to another port; the refusal when that port is another stream's.
    std::optional<std::string> movePort(const std::string& feature, std::uint32_t streamId, std::uint16_t port);
    // Only the feature's own claim is released.
    void release(const std::string& feature, std::uint32_t streamId);
    void releaseAll(const std::string& feature);
    // Every claim goes (the headset connection closed).
    void clear();

private:
    // The refusal when the port is held by a stream other than (feature, streamId).
    std::optional<std::string> portTaken(const std::string& feature, std::uint32_t streamId,
                                         std::uint16_t port) const;
    // Drops the port entry of the stream, if it has one.
    void releasePortLocked(std::uint32_t streamId);

    mutable std::mutex mutex_;
    // An index onto the features' stream records: who holds an id, and which id a port feeds.
    std::unordered_map<std::uint32_t, std::string> holders_;
    std::unordered_map<std::uint16_t, std::uint32_t> ports_;
};

}  // namespace wek::device::stubs::kadrel::internal

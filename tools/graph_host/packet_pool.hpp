#pragma once

#include "core/nodes/packet.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace wek::graph {

// The copies one node's emissions travel in. A copy whose last holder lets go comes back here,
// so the next emission of the same shape is copied into its rows without allocating; the
// copies of a steady stream take no allocation but their shared count.
class PacketPool : public std::enable_shared_from_this<PacketPool> {
public:
    using PacketPtr = std::shared_ptr<const Packet>;
    // Copies kept for reuse at most, and the largest copy kept (values, all rows together).
    static constexpr std::size_t kKeep = 4;
    static constexpr std::size_t kMaxKeptValues = std::size_t{1} << 16;

    static std::shared_ptr<PacketPool> make();
    // A shared copy of packet; it holds the pool until it is let go.
    PacketPtr copy(const Packet& packet);
    // Copies waiting for reuse now.
    std::size_t kept() const;

private:
    PacketPool() { free_.reserve(kKeep); }
    struct GiveBack;
    void giveBack(Packet* packet) noexcept;

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Packet>> free_;
};

}  // namespace wek::graph

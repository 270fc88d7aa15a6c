#pragma once

#include "tools/graph_host/shared_packet.hpp"

#include "core/nodes/packet.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace wek::graph {

// The copies one node's emissions travel in. The pool keeps a few blocks and one count of each;
// a block whose holders have all let go is free again, so the next emission of the same shape
// is copied into its rows, and a steady stream of copies takes no allocation and no lock. A
// copy may outlive the pool: its block is then freed by its last holder.
class PacketPool {
public:
    using PacketPtr = SharedPacket;
    // Blocks kept for reuse at most, and the largest copy that goes into one (values, all rows
    // together); any other copy has a block of its own.
    static constexpr std::size_t kKeep = 4;
    static constexpr std::size_t kMaxKeptValues = std::size_t{1} << 16;

    PacketPool() = default;
    ~PacketPool();
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    // A shared copy of packet. Safe from several threads at once.
    PacketPtr copy(const Packet& packet);
    // Blocks holding a copy that nobody holds now, waiting for reuse.
    std::size_t kept() const;

private:
    using Block = SharedPacket::Block;
    // Made on first use; each holds one count of the pool's until the pool goes.
    std::array<std::atomic<Block*>, kKeep> blocks_{};
};

}  // namespace wek::graph

#pragma once

#include "core/nodes/packet.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace wek::graph {

// A read-only packet shared by the inboxes it was routed to. Its count of holders lives in one
// block with the packet, so a copy handed out by a pool costs no allocation, and letting go is
// one atomic step: a pool keeps one count of each block it owns and reuses a block once the
// count is back to its own (see PacketPool). A block no pool holds is freed by its last holder.
class SharedPacket {
public:
    struct Block {
        Block(uint32_t holders, const Packet& copied) : count(holders), packet(copied) {}
        std::atomic<uint32_t> count;
        Packet packet;
    };

    SharedPacket() noexcept = default;
    SharedPacket(std::nullptr_t) noexcept {}  // NOLINT: null, like a smart pointer's
    // A copy of packet in a block of its own.
    static SharedPacket make(const Packet& packet) { return adopt(new Block(1, packet)); }
    // Takes over one count the caller holds of block.
    static SharedPacket adopt(Block* block) noexcept { return SharedPacket(block); }
    // Gives up one count of block; the last one frees it.
    static void release(Block* block) noexcept {
        // acq_rel: this holder's reads of the packet come before whatever reuses or frees it.
        if (block != nullptr && block->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
    }

    SharedPacket(const SharedPacket& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) block_->count.fetch_add(1, std::memory_order_relaxed);
    }
    SharedPacket(SharedPacket&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    SharedPacket& operator=(SharedPacket other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~SharedPacket() { release(block_); }

    void reset() noexcept { release(std::exchange(block_, nullptr)); }
    const Packet* get() const noexcept { return block_ != nullptr ? &block_->packet : nullptr; }
    const Packet& operator*() const noexcept { return block_->packet; }
    const Packet* operator->() const noexcept { return &block_->packet; }
    explicit operator bool() const noexcept { return block_ != nullptr; }

private:
    explicit SharedPacket(Block* block) noexcept : block_(block) {}
    Block* block_ = nullptr;
};

}  // namespace wek::graph

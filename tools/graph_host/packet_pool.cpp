#include "tools/graph_host/packet_pool.hpp"

#include <memory>
#include <variant>

namespace wek::graph {

namespace {

// A block worth keeping for reuse: a copy of a packet of another kind allocates anyway.
bool worthKeeping(const Packet& packet) {
    const auto* block = std::get_if<SampleBlock>(&packet);
    return block != nullptr && valueCount(*block) <= PacketPool::kMaxKeptValues;
}

bool sameKeys(const SampleBlock& a, const SampleBlock& b) {
    if (a.size() != b.size()) return false;
    for (const auto& entry : a) {
        if (b.find(entry.first) == b.end()) return false;
    }
    return true;
}

// to = from; a block of the same keys is copied into the rows `to` already has.
void copyInto(Packet& to, const Packet& from) {
    const auto* block = std::get_if<SampleBlock>(&from);
    auto* reused = std::get_if<SampleBlock>(&to);
    if (block != nullptr && reused != nullptr && sameKeys(*block, *reused)) {
        for (const auto& [key, rows] : *block) reused->find(key)->second = rows;
        return;
    }
    to = from;
}

}  // namespace

PacketPool::~PacketPool() {
    for (auto& slot : blocks_) SharedPacket::release(slot.load(std::memory_order_acquire));
}

PacketPool::PacketPtr PacketPool::copy(const Packet& packet) {
    if (!worthKeeping(packet)) return SharedPacket::make(packet);
    for (auto& slot : blocks_) {
        Block* block = slot.load(std::memory_order_acquire);
        if (block == nullptr) {
            // A new block: the pool's count and the copy's. Should another copy fill the slot
            // meanwhile, this block is the copy's alone.
            auto made = std::make_unique<Block>(2, packet);
            if (!slot.compare_exchange_strong(block, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
                made->count.store(1, std::memory_order_relaxed);
            return SharedPacket::adopt(made.release());
        }
        uint32_t free = 1;
        // Acquire: the last holder's reads of the old copy come before it is written over.
        if (block->count.load(std::memory_order_relaxed) == 1 &&
            block->count.compare_exchange_strong(free, 2, std::memory_order_acquire, std::memory_order_relaxed)) {
            try {
                copyInto(block->packet, packet);
            } catch (...) {
                block->count.store(1, std::memory_order_release);
                throw;
            }
            return SharedPacket::adopt(block);
        }
    }
    return SharedPacket::make(packet);
}

std::size_t PacketPool::kept() const {
    std::size_t free = 0;
    for (const auto& slot : blocks_) {
        const Block* block = slot.load(std::memory_order_acquire);
        if (block != nullptr && block->count.load(std::memory_order_acquire) == 1) ++free;
    }
    return free;
}

}  // namespace wek::graph

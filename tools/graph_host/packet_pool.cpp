#include "tools/graph_host/packet_pool.hpp"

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

struct PacketPool::GiveBack {
    std::shared_ptr<PacketPool> pool;
    void operator()(const Packet* packet) const noexcept { pool->giveBack(const_cast<Packet*>(packet)); }
};

std::shared_ptr<PacketPool> PacketPool::make() { return std::shared_ptr<PacketPool>(new PacketPool()); }

PacketPool::PacketPtr PacketPool::copy(const Packet& packet) {
    std::unique_ptr<Packet> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            copy = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (copy) {
        copyInto(*copy, packet);
    } else {
        copy = std::make_unique<Packet>(packet);
    }
    // Should the shared count fail to allocate, the deleter still takes the copy back.
    return PacketPtr(copy.release(), GiveBack{shared_from_this()});
}

void PacketPool::giveBack(Packet* packet) noexcept {
    std::unique_ptr<Packet> owned(packet);
    if (!worthKeeping(*owned)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Reserved up front: this never allocates.
    if (free_.size() < kKeep) free_.push_back(std::move(owned));
}

std::size_t PacketPool::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
}

}  // namespace wek::graph

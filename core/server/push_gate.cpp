/*
 * Queues sends under a mutex until a drain finds the queue empty and only then marks the gate
 * open, so held pushes keep their order and no later one overtakes them.
 */
#include "core/server/push_gate.hpp"

#include <utility>

#include "core/utils/logger.hpp"

namespace wek {

PushGate::Hold PushGate::hold(std::function<void()> send) {
    std::lock_guard lock(mutex_);
    if (open_) return Hold::Open;
    if (held_.size() >= kMaxHeld) {
        ++dropped_;
        return Hold::Dropped;
    }
    held_.push_back(std::move(send));
    return Hold::Held;
}

void PushGate::open() {
    // A push that comes while the held ones go out is held too, and goes out after them.
    while (true) {
        std::deque<std::function<void()>> batch;
        std::uint64_t dropped = 0;
        {
            std::lock_guard lock(mutex_);
            // The look and the flag share the lock hold() takes, so no push can enter the queue
            // after it was found empty.
            if (held_.empty()) {
                open_.store(true, std::memory_order_release);
                dropped = dropped_;
                dropped_ = 0;
            } else {
                batch.swap(held_);
            }
        }
        if (batch.empty()) {
            if (dropped != 0) {
                utils::logger::warn("{} push(es) dropped while their subscribe reply was on its way", dropped);
            }
            return;
        }
        // Runs unlocked: a send may itself call hold().
        for (auto& send : batch) send();
    }
}

}  // namespace wek

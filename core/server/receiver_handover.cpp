#include "core/server/receiver_handover.hpp"

#include <algorithm>

namespace wek {

namespace {

// Looks without any callback that may overrun before the standby sleeps until one comes.
constexpr int kQuietLooks = 50;

}  // namespace

ReceiverHandover::ReceiverHandover(std::chrono::microseconds period) : period(period) {}

uint64_t ReceiverHandover::begin(std::vector<std::string>& afterMessage) {
    std::lock_guard<std::mutex> lock(mutex);
    receiving = std::this_thread::get_id();
    pending.swap(afterMessage);
    return ++callbacks;
}

void ReceiverHandover::mayOverrun() {
    bool wakeStandby = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (receiving != std::this_thread::get_id() || overrunning == callbacks) return;
        overrunning = callbacks;
        ++allowed;
        longCallbacks.push_back(receiving);
        wakeStandby = standbyAsleep;
        standbyAsleep = false;
    }
    if (wakeStandby) wake.notify_one();
}

bool ReceiverHandover::end(uint64_t callback, std::vector<std::string>& afterMessage) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto self = std::find(longCallbacks.begin(), longCallbacks.end(), std::this_thread::get_id());
    if (self != longCallbacks.end()) longCallbacks.erase(self);
    if (overrunning == callback) overrunning = 0;
    if (relieved == callback || stopping) {
        // Another thread receives, or nobody may: what was due after the message is not ours.
        if (relieved == callback) relieved = 0;
        return false;
    }
    receiving = {};
    afterMessage.swap(pending);
    return true;
}

bool ReceiverHandover::standBy(std::vector<std::string>& afterMessage) {
    std::unique_lock<std::mutex> lock(mutex);
    uint64_t seenOverrunning = overrunning;
    uint64_t seenAllowed = allowed;
    int quiet = 0;
    while (!stopping) {
        if (quiet >= kQuietLooks) {
            standbyAsleep = true;
            wake.wait(lock, [this] { return stopping || !standbyAsleep; });
            standbyAsleep = false;
            quiet = 0;
            // Woken by a callback that may overrun: it is relieved if it still runs a period on.
            seenOverrunning = overrunning;
            seenAllowed = allowed;
            continue;
        }
        wake.wait_for(lock, period);
        if (stopping) break;
        if (overrunning != 0 && overrunning == seenOverrunning) {
            // Still in the same callback since the last look: receiving moves to this thread.
            relieved = overrunning;
            overrunning = 0;
            receiving = {};
            afterMessage.swap(pending);
            return true;
        }
        quiet = (overrunning == 0 && allowed == seenAllowed) ? quiet + 1 : 0;
        seenOverrunning = overrunning;
        seenAllowed = allowed;
    }
    return false;
}

void ReceiverHandover::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
}

void ReceiverHandover::restart() {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
    standbyAsleep = false;
    overrunning = 0;
    relieved = 0;
    receiving = {};
    longCallbacks.clear();
    pending.clear();
}

bool ReceiverHandover::inLongCallback(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(longCallbacks.begin(), longCallbacks.end(), thread) != longCallbacks.end();
}

}  // namespace wek

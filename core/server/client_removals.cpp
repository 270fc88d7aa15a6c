/*
 * Runs removals one at a time on a single worker thread, in the order queued. The mutex guards the
 * queue and the running, busy and paused flags, and one condition variable serves both the worker
 * waiting for work and pause waiting for the worker. To stop, the caller uses pause, deals with
 * the records handed back, then calls resume, which discards them here.
 */
#include "core/server/client_removals.hpp"

#include <algorithm>

namespace wek {

ClientRemovals::ClientRemovals(std::function<void(const Client&)> removeRecord)
    : remove(std::move(removeRecord)), worker(&ClientRemovals::loop, this) {}

ClientRemovals::~ClientRemovals() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
}

void ClientRemovals::queue(const Client& client) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(pending.begin(), pending.end(), client) != pending.end()) return;
        pending.push_back(client);
    }
    wake.notify_all();
}

std::vector<ClientRemovals::Client> ClientRemovals::queued() const {
    std::lock_guard<std::mutex> lock(mutex);
    return {pending.begin(), pending.end()};
}

void ClientRemovals::loop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return (!pending.empty() && !paused) || !running; });
        // Stopping alone does not end the loop: queued records are still removed first, unless
        // paused, when they are left.
        if (!running && (pending.empty() || paused)) return;
        while (!pending.empty() && !paused) {
            const Client client = std::move(pending.front());
            pending.pop_front();
            busy = true;
            // Released during the call so queue and queued do not block on a slow removal; busy
            // stands in for the lock.
            lock.unlock();
            // Once decided, a removal runs to its end, whether or not the client has come back.
            remove(client);
            lock.lock();
            busy = false;
            wake.notify_all();
        }
    }
}

std::vector<ClientRemovals::Client> ClientRemovals::pause() {
    std::unique_lock<std::mutex> lock(mutex);
    paused = true;
    // No time limit: the stub must not be unloaded while the worker is still inside it.
    wake.wait(lock, [this] { return !busy; });
    return {pending.begin(), pending.end()};
}

void ClientRemovals::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending.clear();
        paused = false;
    }
    wake.notify_all();
}

}  // namespace wek

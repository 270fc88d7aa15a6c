// The end of a client's life: the removal worker ends what its record holds.
#include "core/server/server_limits.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/logger.hpp"

#include <algorithm>

namespace wek {

namespace logger = utils::logger;

void WekInterfaceServer::removeClient(const Client& client) {
    device::IDeviceStub* stub = deviceManager->getStub();
    // Taken first, so a subscribe of this life that ends later finds the record closed and ends
    // its subscription itself.
    const auto held = client->close();
    if (stub == nullptr) return;
    // The stub keeps per-client state by routing id alone: once the client has come back, that
    // state is the new life's, which its own removal ends.
    if (!clients.succeeded(*client)) {
        try {
            stub->onClientDisconnected(client->id());
        } catch (const std::exception& e) {
            logger::warn("Error in onClientDisconnected for client {}: {}", client->logKey(), e.what());
        }
    }
    for (const auto& [key, info] : held) {
        try {
            stub->unsubscribeFromOperation(info.feature, info.operation, info.subscription, client->id());
        } catch (const std::exception& e) {
            logger::debug("Error unsubscribing client {} sub {} during unregister: {}", client->logKey(), key, e.what());
        }
    }
}

void WekInterfaceServer::queueClientRemoval(const Client& client) {
    {
        std::lock_guard<std::mutex> lock(removalMutex);
        if (std::find(pendingRemovals.begin(), pendingRemovals.end(), client) != pendingRemovals.end()) return;
        pendingRemovals.push_back(client);
    }
    removalWake.notify_all();
}

void WekInterfaceServer::removalLoop() {
    std::unique_lock<std::mutex> lock(removalMutex);
    for (;;) {
        removalWake.wait(lock, [this] { return (!pendingRemovals.empty() && !removalPaused) || !removalRunning; });
        if (!removalRunning && (pendingRemovals.empty() || removalPaused)) return;
        while (!pendingRemovals.empty() && !removalPaused) {
            const Client client = std::move(pendingRemovals.front());
            pendingRemovals.pop_front();
            removalBusy = true;
            lock.unlock();
            // Once decided, a removal runs to its end, whether or not the client has come back.
            removeClient(client);
            lock.lock();
            removalBusy = false;
            removalWake.notify_all();
        }
    }
}

std::vector<WekInterfaceServer::Client> WekInterfaceServer::pauseClientRemovals() {
    std::unique_lock<std::mutex> lock(removalMutex);
    removalPaused = true;
    // No time limit: the stub must not be unloaded while the worker is still inside it.
    removalWake.wait(lock, [this] { return !removalBusy; });
    return {pendingRemovals.begin(), pendingRemovals.end()};
}

void WekInterfaceServer::resumeClientRemovals() {
    {
        std::lock_guard<std::mutex> lock(removalMutex);
        pendingRemovals.clear();  // stop has already ended every subscription
        removalPaused = false;
    }
    removalWake.notify_all();
}

}  // namespace wek

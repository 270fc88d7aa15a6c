// The end of a client's life: what its record holds ends at the stub.
#include "core/server/server_limits.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/logger.hpp"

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

}  // namespace wek

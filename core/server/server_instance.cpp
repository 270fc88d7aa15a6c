// The server singleton: its statics, construction and destruction, and the status getters.
#include "core/utils/client_id.hpp"
#include "core/server/server_limits.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/logger.hpp"

namespace wek {

namespace logger = utils::logger;

std::unique_ptr<WekInterfaceServer> WekInterfaceServer::instance_;
std::mutex WekInterfaceServer::instanceMutex_;
std::atomic<bool> WekInterfaceServer::requestsLeftRunning_{false};

// One server at a time: a destroyed one may be made again; a make with other settings while one
// lives would hand back a server that does not do what its caller asked, so it is refused.
WekInterfaceServer* WekInterfaceServer::getInstance(Config config) {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    if (instance_) {
        if (!(instance_->config == config))
            throw std::logic_error("WekInterfaceServer instance already exists with other settings. Call "
                                   "destroyInstance() first.");
        return instance_.get();
    }
    if (requestsLeftRunning_)
        throw std::logic_error("WekInterfaceServer cannot be made again: requests of the last one still run in its "
                               "device stub.");
    instance_.reset(new WekInterfaceServer(std::move(config)));
    return instance_.get();
}

WekInterfaceServer* WekInterfaceServer::getInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    if (!instance_)
        throw std::runtime_error("WekInterfaceServer instance has not been created yet. Call getInstance(Config) first.");
    return instance_.get();
}

bool WekInterfaceServer::instanceExists() {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    return instance_ != nullptr;
}

void WekInterfaceServer::destroyInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    if (!instance_) return;
    instance_->stop();
    // Requests still running use the server and its stub: both stay for the rest of the process,
    // which then ends without waiting for them.
    if (requestsLeftRunning_) {
        (void)instance_.release();
        return;
    }
    instance_.reset();
}

bool WekInterfaceServer::requestsLeftRunning() { return requestsLeftRunning_; }

WekInterfaceServer::WekInterfaceServer(Config cfg) : config(std::move(cfg)) {
    requests = std::make_unique<RequestPool>([this](const RequestPool::Request& r) { runRequest(r); },
                                             server_limits::kRequestThreads, server_limits::kRequestThreadsPerClient,
                                             server_limits::kRequestQueue, kMaxQueuedRequestsPerClient);
    removals = std::make_unique<ClientRemovals>([this](const Client& client) { removeClient(client); });
    bridge = std::make_unique<ZmqBridge>(config.zmqAddress, config.maxMessageBytes);
    logPublisher = std::make_unique<ZmqLogPublisher>(config.effectiveLogAddress());
    deviceManager = std::make_unique<device::DeviceManager>(config.deviceManifestDir);

    bridge->setMessageCallback([this](const std::string& clientId, const std::string& payload) { onRequest(clientId, payload); });
    bridge->setDisconnectCallback([this](const std::string& clientId) {
        logger::info("Client disconnected, unregistering: {}", utils::clientLogKey(clientId));
        removals->queue(clients.gone(clientId));
    });
    deviceManager->setMessageCallback(
        [this](const std::string& stubId, const std::string& message) { handleDeviceMessage(stubId, message); });
    deviceManager->setErrorCallback(
        [this](const std::string& stubId, const std::string& error) { handleDeviceError(stubId, error); });
    if (config.debugLogForwarding) setupLogForwarding();

    idle = std::make_unique<IdleMonitor>(config.daemonMode, config.idleTimeoutMs,
                                         [this] { return getClientCount(); });
}

WekInterfaceServer::~WekInterfaceServer() {
    stop();
    requests->join();
    idle.reset();  // after the requests, which tell it when one begins
    removals.reset();  // before the device manager, whose stub it uses
    deviceManager.reset();
    logPublisher.reset();
    bridge.reset();
}

bool WekInterfaceServer::isRunning() const {
    return status == server_limits::kRunning && !idle->timedOut();
}

size_t WekInterfaceServer::getClientCount() const { return clients.connectedCount(); }

bool WekInterfaceServer::isDeviceConnected() const {
    device::IDeviceStub* stub = deviceManager->getStub();
    return stub != nullptr && stub->isConnected();
}

device::IDeviceStub* WekInterfaceServer::getStub() const { return deviceManager->getStub(); }

std::string WekInterfaceServer::getLoadedStubId() const {
    std::lock_guard<std::mutex> lock(stubIdMutex);
    if (!loadedStubId.empty()) return loadedStubId;
    std::string fromManager = deviceManager->getLoadedStubId();
    if (!fromManager.empty()) loadedStubId = fromManager;
    return fromManager;
}

}  // namespace wek

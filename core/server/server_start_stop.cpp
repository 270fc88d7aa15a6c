// The server's start and stop, and the answers a stop gives the requests it takes.
#include "core/auth/request_cancel.hpp"
#include "core/utils/client_id.hpp"
#include "core/server/server_limits.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/logger.hpp"

namespace wek {

namespace logger = utils::logger;
using namespace server_limits;

bool WekInterfaceServer::start() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (status == kRunning) {
        logger::warn("Server is already running");
        return true;
    }
    status = kStarting;
    // Clients may connect as soon as the socket is bound; their requests wait for this.
    struct StartEnd {
        WekInterfaceServer* server;
        ~StartEnd() { server->startWait.finished(); }
    } startEnd{this};
    logger::debug("Starting WEK Interface Server...");  // the program has said so
    logger::debug("ZMQ bind address: {}", config.zmqAddress);
    logger::debug("Device manifest directory: {}", config.deviceManifestDir);
    logger::debug("Device to load: {}", config.devices.empty() ? std::string("none") : config.devices.front());

    requests->reopen();
    if (!bridge->start()) {
        logger::error("Failed to start ZMQ bridge");
        status = kError;
        return false;
    }
    if (config.debugLogForwarding) {
        const std::string& address = config.effectiveLogAddress();
        if (logPublisher->start()) {
            logger::info("ZMQ log publisher started on {}", address);
        } else {
            logger::warn("Failed to start ZMQ log publisher, continuing without log forwarding");
        }
    }
    logger::debug("Discovered {} device stub(s)", deviceManager->discoverStubs().size());
    if (config.devices.empty()) {
        logger::error("No device stub ID specified in configuration");
        status = kError;
        return false;
    }
    const std::string& id = config.devices.front();
    if (!deviceManager->loadStub(id, device::DeviceConfiguration{})) {
        logger::error("Failed to load device stub: {}", id);
        status = kError;
        return false;
    }
    {
        std::lock_guard<std::mutex> idLock(stubIdMutex);
        loadedStubId = id;
    }
    device::IDeviceStub* stub = deviceManager->getStub();
    if (stub == nullptr) {
        logger::error("No device stub loaded");
        status = kError;
        return false;
    }
    try {
        stub->initialize();
    } catch (const std::exception& e) {
        logger::error("Failed to initialize device stub: {}", e.what());
        status = kError;
        return false;
    }
    logger::debug("Device stub initialized (connection will be triggered by client)");
    // The stub stays loaded until stop, which waits for the request running in place before unloading it.
    memoryAnswers = dynamic_cast<const device::IMemoryAnswers*>(stub);
    startedOperations = dynamic_cast<device::IStartedOperations*>(stub);
    inPlaceStub = stub;
    inPlace.open();
    status = kRunning;
    logger::debug("WEK Interface Server started successfully");
    return true;
}

void WekInterfaceServer::awaitStart() {
    if (status != kStarting) return;  // the common case, without a lock every request shares
    startWait.await(kStartWait, [this] { return status == kStarting; });
}

void WekInterfaceServer::answerTakenRequests() {
    for (const auto& r : requests->close()) {
        if (answerUnstarted(r, kShuttingDown)) ++shutdownAnswers;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopTaskDeadline;
    const bool poolIdle = requests->waitIdle(deadline);
    // Still running at the bound: answered now, their own late answers dropped.
    std::vector<RequestPool::Request> running = inPlace.close(deadline);
    if (!poolIdle) {
        std::vector<RequestPool::Request> pooled = requests->running();
        running.insert(running.end(), pooled.begin(), pooled.end());
    }
    for (const auto& r : running) {
        if (answerUnstarted(r, kShuttingDown)) ++shutdownAnswers;
    }
}

void WekInterfaceServer::endSubscriptions(const std::vector<Client>& records, device::IDeviceStub& stub) {
    for (const auto& record : records) {
        for (const auto& [key, info] : record->close()) {
            try {
                stub.unsubscribeFromOperation(info.feature, info.operation, info.subscription, "");
            } catch (const std::exception& e) {
                logger::debug("Error unsubscribing client {} sub {} during stop: {}", record->logKey(), key, e.what());
            }
        }
    }
}

void WekInterfaceServer::stop() {
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        if (status == kStopped || status == kStopping) return;
        status = kStopping;
        inPlaceStub = nullptr;
        memoryAnswers = nullptr;
        startedOperations = nullptr;
        logger::info("Stopping WEK Interface Server...");
        idle->stop();
        shutdownAnswers = 0;
        // Nothing more is read; every message read so far has been handed on, and replies still go out.
        bridge->stopReceiving();
        // The requests running now are waited for, within the bound, before the stub goes.
        if (const std::size_t tasks = requests->runningCount() + inPlace.runningCount(); tasks != 0)
            logger::info("Waiting for {} background tasks to complete before unloading stub...", tasks);
        answerTakenRequests();
        bridge->stop();
        if (const std::size_t n = shutdownAnswers.load(); n != 0)
            logger::info("Answered {} request(s) with \"{}\"", n, kShuttingDown);
        logPublisher->stop();
        std::vector<Client> records = clients.clear();
        if (device::IDeviceStub* stub = deviceManager->getStub()) {
            const std::vector<Client> queued = removals->queued();
            records.insert(records.end(), queued.begin(), queued.end());
            endSubscriptions(records, *stub);
            // A request to the sign-in service in flight (a profile update, say) would hold the
            // request tasks waited for below until its own deadline.
            wek::auth::RequestCancel::cancelAll();
            try {
                stub->disconnect();
                logger::debug("Device stub disconnected");
            } catch (const std::exception& e) {
                logger::warn("Error disconnecting device stub: {}", e.what());
            }
        }
        {
            std::lock_guard<std::mutex> idLock(stubIdMutex);
            loadedStubId.clear();
        }
    }

    // The stub's disconnect has ended what waited for the headset; what runs on inside the stub
    // now ignores it. No request may run once the stub is gone, so past the bound the stub stays
    // and the process ends without waiting for them. Those started at the stub end, at the
    // latest, when the stub goes.
    const auto bound = std::chrono::steady_clock::now() + kStopTaskDeadline;
    const bool poolEnded = requests->waitIdle(bound);
    if (!poolEnded || !inPlace.awaitOwn(bound)) {
        const std::size_t left = requests->runningCount() + (poolEnded ? 1 : 0);
        logger::error("{} request(s) still running in the device stub {} ms after it was disconnected: the server "
                      "ends without waiting for them",
                      left, std::chrono::duration_cast<std::chrono::milliseconds>(kStopTaskDeadline).count());
        requestsLeftRunning_ = true;
        return;
    }
    requests->join();  // idle and closed: ends at once
    removals->pause();

    std::lock_guard<std::mutex> lock(lifecycleMutex);
    deviceManager->unloadStub();
    removals->resume();  // the stop has already ended every subscription
    status = kStopped;
    logger::debug("WEK Interface Server stopped");  // the program says so once it has cleaned up
}

}  // namespace wek

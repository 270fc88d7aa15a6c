// The server singleton: construction, start, stop, status, clients, tasks and monitor.
#include "core/auth/request_cancel.hpp"
#include "core/device/kadrel_orvane_stub.hpp"
#include "core/server/log_payload.hpp"
#include "core/server/message_text.hpp"
#include "core/server/response.hpp"
#include "core/server/wek_interface_server.hpp"
#include "core/utils/client_id.hpp"
#include "core/utils/json_limits.hpp"
#include "core/utils/logger.hpp"

#include <algorithm>
#include <system_error>

namespace wek {

namespace logger = utils::logger;
using utils::formatClientId;

namespace {

// Upper bound on the monitor's sleep. The idle timeout is tested once per pass, so a shutdown can
// come up to one period after the configured time has run out.
constexpr auto kMonitorPeriod = std::chrono::seconds(30);
// Used twice by stop: once as a shared limit for letting running requests finish before they are
// answered for them, and again for the background futures. It does not bound the joins that
// follow, which wait until the work is really over.
constexpr auto kStopTaskDeadline = std::chrono::seconds(2);
// How long a reply may wait for room in its client's queue (stream frames never wait).
constexpr auto kReplyWaitWhenFull = std::chrono::milliseconds(1000);
// Request threads: enough for many clients' device calls at once; one client gets a share,
// so its slow calls leave threads for the others. Beyond the queue the receive loop waits.
constexpr std::size_t kRequestThreads = 32;
// With 32 threads and 8 per client, it takes four clients with 8 slow calls each to occupy the
// whole pool; one client alone leaves 24 threads free.
constexpr std::size_t kRequestThreadsPerClient = 8;
constexpr std::size_t kRequestQueue = 10000;
constexpr const char* kShuttingDown = "Server shutting down";
// A request that comes while the server is starting waits this long for the start to end.
constexpr auto kStartWait = std::chrono::seconds(30);

// start leads from any state but kRunning through kStarting to kRunning or kError. stop leads from
// kStarting, kRunning or kError through kStopping to kStopped, so a failed start is torn down by
// the same path as a running server.
enum : uint8_t { kStopped = 0, kStarting = 1, kRunning = 2, kStopping = 3, kError = 4 };

// Set while a receiving thread answers a request in place: its replies must not wait for room.
thread_local bool repliesInPlace = false;

// What the built-in stub answers from memory, without the headset or a lock held across a
// device call: such a query is answered in place even while another request runs long there.
bool answersFromMemory(device::IDeviceStub* stub, const std::string& feature, const std::string& operation) {
    // The cast limits the shortcut to the built-in stub: the same feature and operation on another
    // stub type may reach the device, so there it has to take the single in-place slot.
    return feature == "system" && operation == "get_state" &&
           dynamic_cast<device::stubs::KadrelOrvaneStub*>(stub) != nullptr;
}

}  // namespace

std::unique_ptr<WekInterfaceServer> WekInterfaceServer::instance_;
std::mutex WekInterfaceServer::instanceMutex_;
std::once_flag WekInterfaceServer::instanceFlag_;

// Only the first call's config counts; later calls drop theirs and get the existing object. If the
// constructor throws, call_once leaves the flag unset and the next call tries again.
WekInterfaceServer* WekInterfaceServer::getInstance(Config config) {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    std::call_once(instanceFlag_, [&] { instance_.reset(new WekInterfaceServer(std::move(config))); });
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

// The instance mutex stays held through the whole shutdown, so getInstance callers block
// meanwhile. Work that stop waits for must therefore not call getInstance, or both sides would
// wait for each other.
void WekInterfaceServer::destroyInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex_);
    if (!instance_) return;
    instance_->stop();
    instance_.reset();
}

// Builds the members and installs the callbacks first, and only then starts the removal worker and
// the monitor, because both threads use these members at once. The socket and the device are left
// to start.
WekInterfaceServer::WekInterfaceServer(Config cfg) : config(std::move(cfg)) {
    requests = std::make_unique<RequestPool>(
        [this](const RequestPool::Request& r) {
            if (r.replyOnly) {  // answered in place, when its client's queue was full
                bridge->sendResponse(r.clientId, r.payload, kReplyWaitWhenFull);
                return;
            }
            // The order matters. The start must be over before the stub is used, and an old
            // clean-up of this client must be over before the request runs: unregisterClient
            // erases by client id alone and would take away subscriptions that the new request has
            // just made.
            awaitStart();
            awaitClientRemoval(r.clientId);
            beginRequest(r.clientId, r.generation);
            handleZmqMessage(r.clientId, r.payload);
            endRequest(r.clientId, r.generation);
        },
        kRequestThreads,
        kRequestThreadsPerClient, kRequestQueue);
    bridge = std::make_unique<ZmqBridge>(config.zmqAddress, config.maxMessageBytes);
    logPublisher = std::make_unique<ZmqLogPublisher>(config.effectiveLogAddress());
    deviceManager = std::make_unique<device::DeviceManager>(config.deviceManifestDir);

    bridge->setMessageCallback([this](const std::string& clientId, const std::string& payload) { onRequest(clientId, payload); });
    bridge->setDisconnectCallback([this](const std::string& clientId) {
        logger::info("Client disconnected, unregistering: {}", formatClientId(clientId));
        // Zero means there is nothing to clean up. Otherwise the generation travels with the
        // removal, so that the worker can tell this departure from a later return under the same
        // id.
        if (const uint64_t generation = clients.gone(clientId); generation != 0)
            queueClientRemoval(clientId, generation);
    });
    deviceManager->setMessageCallback(
        [this](const std::string& stubId, const std::string& message) { handleDeviceMessage(stubId, message); });
    deviceManager->setErrorCallback(
        [this](const std::string& stubId, const std::string& error) { handleDeviceError(stubId, error); });
    if (config.debugLogForwarding) setupLogForwarding();

    removalThread = std::thread(&WekInterfaceServer::removalLoop, this);
    monitorRunning = true;
    std::lock_guard<std::mutex> lock(futuresMutex);
    // The monitor's future sits with the other background futures, so stop and the destructor wait
    // for it there. A future from std::async blocks in its destructor, which is why the monitor
    // must be told to end before the deque is cleared.
    asyncFutures.push_back(std::async(std::launch::async, &WekInterfaceServer::monitorLoop, this));
}

WekInterfaceServer::~WekInterfaceServer() {
    // stop returns early on a server that was never started or is already stopped, so the steps
    // below repeat what such a call leaves undone. All threads are joined before the manager, the
    // publisher and the bridge go, since those threads use them.
    stop();
    stopMonitor();
    requests->join();
    std::deque<std::future<void>> remaining;
    {
        std::lock_guard<std::mutex> lock(futuresMutex);
        remaining.swap(asyncFutures);
    }
    remaining.clear();  // waits for the monitor
    {
        std::lock_guard<std::mutex> lock(removalMutex);
        removalRunning = false;
    }
    removalWake.notify_all();
    if (removalThread.joinable()) removalThread.join();
    deviceManager.reset();
    logPublisher.reset();
    bridge.reset();
}

// Runs on a receiving thread and picks one of three outcomes: answered in place, handed to the
// pool, or refused with an error reply. Each ends the generation noted here through clients.end:
// the first two in endRequest, the refusal at the bottom. Requests that stop takes out of the
// queue skip this, as stop clears the whole client table.
void WekInterfaceServer::onRequest(const std::string& clientId, const std::string& payload) {
    const uint64_t generation = clients.received(clientId);
    if (answerInPlace(clientId, payload, generation)) return;
    try {
        if (requests->submit({clientId, payload, generation})) return;
        ++shutdownAnswers;
        answerUnstarted(clientId, payload, kShuttingDown);
    } catch (const std::system_error& e) {
        // Out of threads: answer on this thread rather than drop the request silently.
        logger::error("Failed to start request task: {}", e.what());
        answerUnstarted(clientId, payload, "Server busy: request could not be started");
    }
    clients.end(clientId, generation);
}

// Returns true once the request has been dealt with here, even if the handler threw. Every false
// return comes before beginRequest and before a reply, so the caller can give the untouched
// request to the pool without its being counted or answered twice.
bool WekInterfaceServer::answerInPlace(const std::string& clientId, const std::string& payload, uint64_t generation) {
    // Whatever may wait for the server goes to the pool: the start, a clean-up of this client.
    if (status != kRunning || removalsOutstanding != 0) return false;
    // Read once into a local, because stop sets the member to null from another thread.
    device::IDeviceStub* stub = inPlaceStub;
    if (stub == nullptr) return false;
    nlohmann::json request;
    try {
        request = utils::parseJsonLimited(payload);
    } catch (const nlohmann::json::exception&) {
        return false;  // the pool's handler answers it
    }
    if (!request.is_object()) return false;
    const auto feature = request.find("feature");
    const auto operation = request.find("operation");
    if (feature == request.end() || operation == request.end() || !feature->is_string() || !operation->is_string())
        return false;
    const auto& featureName = feature->get_ref<const std::string&>();
    const auto& operationName = operation->get_ref<const std::string&>();
    if (!isStubOperation(featureName, operationName)) return false;
    const bool mayTakeLong = !answersFromMemory(stub, featureName, operationName);
    if (mayTakeLong) {
        // One at a time: while one runs long, the thread that took over receiving hands on the rest.
        std::lock_guard<std::mutex> lock(inPlaceMutex);
        // The slot holds the request itself, not just a flag, so that stop can answer it if it
        // overruns. Example: client A's slow operation fills the slot; B's slow operation then
        // finds it taken and goes to the pool, while B's get_state on the built-in stub skips the
        // slot and is still answered here.
        if (!inPlaceOpen || inPlaceRequest) return false;
        inPlaceRequest = RequestPool::Request{clientId, payload, generation};
    }
    logger::debug("📥 Received ZMQ message from client {}: {}", utils::clientIdText(clientId), payload);
    beginRequest(clientId, generation);
    // The stub may take its time; clients behind this one are not held up meanwhile.
    if (mayTakeLong) bridge->mayOverrun();
    // Makes sendText take its non-waiting path for the replies sent from this thread. It must be
    // cleared after the handler, whether it returned or threw, because the thread goes on to other
    // work.
    repliesInPlace = true;
    try {
        runFeatureOperation(*stub, clientId, featureName, operationName, request);
    } catch (const nlohmann::json::exception& e) {
        rejectUnreadable(clientId, payload, e);  // as the pool answers it: a transaction id that is no string
    } catch (const std::exception& e) {
        logger::error("Request of client {} failed: {}", formatClientId(clientId), e.what());
    }
    repliesInPlace = false;
    endRequest(clientId, generation);
    if (mayTakeLong) {
        {
            // Emptied only after endRequest, and under the mutex that closeInPlace and stop wait
            // with. Once they see the slot empty, this request no longer uses the stub.
            std::lock_guard<std::mutex> lock(inPlaceMutex);
            inPlaceRequest.reset();
        }
        inPlaceDone.notify_all();
    }
    return true;
}

// A true result from clients.begin counts as activity and cancels the idle timer. A request of a
// generation already found gone yields false, so it cannot keep an otherwise idle daemon alive.
void WekInterfaceServer::beginRequest(const std::string& clientId, uint64_t generation) {
    // A request read before its client was found gone runs, but brings it back for nothing.
    if (clients.begin(clientId, generation)) idleTimerActive = false;
}

// While the server is stopping no removal is queued, since stop drops all clients and
// subscriptions itself.
void WekInterfaceServer::endRequest(const std::string& clientId, uint64_t generation) {
    // Found gone before or while the request ran: what the request left for it goes too.
    if (clients.end(clientId, generation) && status == kRunning) queueClientRemoval(clientId, generation);
}

// Closes the slot to new requests, then waits for the present one until the deadline. Returns
// nothing if it finished, or a copy if it is still running; the slot stays filled in that case, so
// that stop can wait for it again before unloading the stub.
std::optional<RequestPool::Request> WekInterfaceServer::closeInPlace(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(inPlaceMutex);
    inPlaceOpen = false;
    inPlaceDone.wait_until(lock, deadline, [this] { return !inPlaceRequest; });
    return inPlaceRequest;
}

// Parses the payload again only so that the error can refer to the request it answers. Text that
// cannot be parsed, or JSON that is no object, such as a bare array, becomes an empty object and
// still gets a reply.
void WekInterfaceServer::answerUnstarted(const std::string& clientId, const std::string& payload,
                                         const std::string& message) {
    nlohmann::json request = nlohmann::json::object();
    try {
        request = utils::parseJsonLimited(payload);
    } catch (const nlohmann::json::exception&) {
        // The reply then carries no transaction id.
    }
    if (!request.is_object()) request = nlohmann::json::object();
    sendErrorResponse(clientId, request, message);
}

void WekInterfaceServer::stopMonitor() {
    {
        // Under the monitor's mutex, so the wake-up cannot fall between its test and its wait.
        std::lock_guard<std::mutex> lock(monitorWakeMutex);
        monitorRunning = false;
    }
    monitorWake.notify_all();
}

// Must run before the bridge stops, as every answer goes out through it. Queued requests are
// refused at once, and finished replies waiting in the same queue are sent as they are. Requests
// already running get until the deadline to answer for themselves.
void WekInterfaceServer::answerTakenRequests() {
    const std::vector<RequestPool::Request> queued = requests->close();
    for (const auto& r : queued) {
        if (r.replyOnly) {
            bridge->sendResponse(r.clientId, r.payload);
            continue;
        }
        ++shutdownAnswers;
        answerUnstarted(r.clientId, r.payload, kShuttingDown);
    }
    // One deadline covers both waits: if the pool needs 1.5 s of the 2 s, the request running in
    // place has 0.5 s left.
    const auto deadline = std::chrono::steady_clock::now() + kStopTaskDeadline;
    const bool poolIdle = requests->waitIdle(deadline);
    std::optional<RequestPool::Request> inPlace = closeInPlace(deadline);
    // Still running at the bound: they answer nobody once the bridge is down.
    std::vector<RequestPool::Request> running;
    if (!poolIdle) running = requests->running();
    if (inPlace) running.push_back(std::move(*inPlace));
    for (const auto& r : running) {
        if (r.replyOnly) continue;  // its own send is under way
        ++shutdownAnswers;
        answerUnstarted(r.clientId, r.payload, kShuttingDown);
    }
}

// Holds the lifecycle mutex throughout, so a concurrent stop waits for the outcome. Each failure
// sets kError before returning, which releases the requests held in awaitStart. A log publisher
// that fails to start is only warned about; a missing bridge, device id or stub ends the start.
bool WekInterfaceServer::start() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (status == kRunning) {
        logger::warn("Server is already running");
        return true;
    }
    status = kStarting;
    // Clients may connect as soon as the socket is bound; their requests wait for this.
    struct StartEnd {
        // Wakes the waiting requests on every way out of start. Each return sets status first, so
        // the waiters find it changed when this destructor runs.
        WekInterfaceServer* server;
        ~StartEnd() { server->finishStart(); }
    } startEnd{this};
    logger::info("Starting WEK Interface Server...");
    logger::info("ZMQ bind address: {}", config.zmqAddress);
    logger::info("Device manifest directory: {}", config.deviceManifestDir);
    logger::info("Device to load: {}", config.devices.empty() ? std::string("none") : config.devices.front());

    // The pool must take work before the bridge is up, because requests can arrive as soon as it
    // starts. Until status is kRunning, answerInPlace declines them and they wait on pool threads
    // in awaitStart.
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
    logger::info("Discovered {} device stub(s)", deviceManager->discoverStubs().size());
    if (config.devices.empty()) {
        logger::error("No device stub ID specified in configuration");
        status = kError;
        return false;
    }
    // Only the first configured device is loaded; further entries are not looked at here.
    const std::string& id = config.devices.front();
    if (!deviceManager->loadStub(id, device::DeviceConfiguration{})) {
        logger::error("Failed to load device stub: {}", id);
        status = kError;
        return false;
    }
    logger::info("Device stub loaded successfully: {}", id);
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
    logger::info("Device stub initialized (connection will be triggered by client)");
    // The stub stays loaded until stop, which waits for the request running in place before unloading it.
    inPlaceStub = stub;
    {
        std::lock_guard<std::mutex> inPlaceLock(inPlaceMutex);
        inPlaceOpen = true;
    }
    // Set last: this value lets answerInPlace proceed and frees the requests in awaitStart, so the
    // stub must be initialized and the slot open by then.
    status = kRunning;
    logger::info("WEK Interface Server started successfully");
    return true;
}

void WekInterfaceServer::finishStart() {
    {
        // The empty locked section is needed because status changes without this mutex. A waiter
        // could otherwise test kStarting, miss the notification before it begins to wait, and
        // sleep for the full 30 s.
        std::lock_guard<std::mutex> lock(startMutex);
    }
    startFinished.notify_all();
}

// Returns when the start has ended, well or badly, or when the time limit passes. The caller then
// goes on in either case, so returning from here does not prove that the server is running.
void WekInterfaceServer::awaitStart() {
    if (status != kStarting) return;  // the common case, without a lock every request shares
    std::unique_lock<std::mutex> lock(startMutex);
    startFinished.wait_for(lock, kStartWait, [this] { return status != kStarting; });
}

// Works in three phases. Under the lifecycle mutex it answers requests, takes the bridge down and
// disconnects the device; without the mutex it waits for everything that may still use the stub;
// then it locks again to unload it. A second caller during this returns at once, without waiting
// for the end.
void WekInterfaceServer::stop() {
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        if (status == kStopped || status == kStopping) return;
        status = kStopping;
        // Cleared before the slot is closed, so that requests arriving from now on go to the pool,
        // which refuses them once it is closed.
        inPlaceStub = nullptr;
        logger::info("Stopping WEK Interface Server...");
        stopMonitor();
        shutdownAnswers = 0;
        answerTakenRequests();
        bridge->stop();
        // Nothing is taken once the bridge is down: every request it took has its answer.
        if (const std::size_t n = shutdownAnswers.load(); n != 0)
            logger::info("Answered {} request(s) with \"{}\"", n, kShuttingDown);
        logPublisher->stop();
        if (device::IDeviceStub* stub = deviceManager->getStub()) {
            {
                std::lock_guard<std::mutex> subLock(subscriptionsMutex);
                for (const auto& [clientId, subs] : clientSubscriptions) {
                    for (const auto& [key, info] : subs) {
                        try {
                            // Exceptions are caught per subscription, so one that the stub rejects
                            // does not keep the others from being cancelled or the maps from being
                            // cleared.
                            stub->unsubscribeFromOperation(info.feature, info.operation, info.subscription, "");
                        } catch (const std::exception& e) {
                            logger::debug("Error unsubscribing client {} sub {} during stop: {}",
                                          formatClientId(clientId), key, e.what());
                        }
                    }
                }
                clientSubscriptions.clear();
                issuedSubscriptions.clear();
            }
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
        clients.clear();
    }

    std::deque<std::future<void>> pending;
    {
        std::lock_guard<std::mutex> lock(futuresMutex);
        const std::size_t tasks = asyncFutures.size() + requests->runningCount();
        if (tasks != 0) logger::info("Waiting for {} background tasks to complete before unloading stub...", tasks);
        // Swapped out so that the waiting happens without futuresMutex. The monitor may still need
        // that mutex for its clean-up pass, and waiting for it while holding the lock would never
        // end.
        pending.swap(asyncFutures);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopTaskDeadline;
    for (auto& task : pending) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0 && task.valid()) task.wait_for(left);
    }
    // Destroying a future from std::async waits for its task, so a task that outlived the deadline
    // is still waited for here.
    pending.clear();
    requests->join();  // no request may run once the stub is gone
    {
        // Closed by answerTakenRequests; whatever still runs there is waited for, however long.
        std::unique_lock<std::mutex> inPlaceLock(inPlaceMutex);
        inPlaceDone.wait(inPlaceLock, [this] { return !inPlaceRequest; });
    }
    // The removal worker also calls into the stub, so it is halted before the unload and resumed
    // only after it.
    pauseClientRemovals();

    std::lock_guard<std::mutex> lock(lifecycleMutex);
    deviceManager->unloadStub();
    resumeClientRemovals();
    status = kStopped;
    logger::info("WEK Interface Server stopped");
}

// Turns false when the idle timeout is reached although status is still kRunning. The monitor only
// raises that flag: it cannot call stop itself, because stop waits for the monitor's own task.
// Whoever polls this has to call stop.
bool WekInterfaceServer::isRunning() const { return status == kRunning && !idleTimeoutReached; }

size_t WekInterfaceServer::getClientCount() const {
    return clients.connectedCount();
}

bool WekInterfaceServer::isDeviceConnected() const {
    device::IDeviceStub* stub = deviceManager->getStub();
    return stub != nullptr && stub->isConnected();
}

device::IDeviceStub* WekInterfaceServer::getStub() const { return deviceManager->getStub(); }

// Falls back to the manager when no id is recorded, and keeps a non-empty answer for later calls.
std::string WekInterfaceServer::getLoadedStubId() const {
    std::lock_guard<std::mutex> lock(stubIdMutex);
    if (!loadedStubId.empty()) return loadedStubId;
    std::string fromManager = deviceManager->getLoadedStubId();
    if (!fromManager.empty()) loadedStubId = fromManager;
    return fromManager;
}

void WekInterfaceServer::registerClient(const std::string& clientId) {
    clients.add(clientId);
    idleTimerActive = false;
}

bool WekInterfaceServer::isClientRegistered(const std::string& clientId) const {
    return clients.connected(clientId);
}

// Tells the stub first, then cancels the client's subscriptions and forgets them. Exceptions from
// the stub are logged and passed over, so the entries are erased regardless. The subscriptions
// mutex is held across the unsubscribe calls and is not recursive, so code reached from them must
// not take it again.
void WekInterfaceServer::unregisterClient(const std::string& clientId) {
    device::IDeviceStub* stub = deviceManager->getStub();
    if (stub != nullptr) {
        try {
            stub->onClientDisconnected(clientId);
        } catch (const std::exception& e) {
            logger::warn("Error in onClientDisconnected for client {}: {}", formatClientId(clientId), e.what());
        }
    }
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    issuedSubscriptions.erase(clientId);
    auto it = clientSubscriptions.find(clientId);
    if (it == clientSubscriptions.end()) return;
    if (stub != nullptr) {
        for (const auto& [key, info] : it->second) {
            try {
                stub->unsubscribeFromOperation(info.feature, info.operation, info.subscription, clientId);
            } catch (const std::exception& e) {
                logger::debug("Error unsubscribing client {} sub {} during unregister: {}", formatClientId(clientId), key,
                              e.what());
            }
        }
    }
    clientSubscriptions.erase(it);
}

void WekInterfaceServer::queueClientRemoval(const std::string& clientId, uint64_t generation) {
    {
        std::lock_guard<std::mutex> lock(removalMutex);
        uint64_t& due = pendingRemovals[clientId];  // repeats of one client merge
        // A new entry starts at 0, so the first removal sets its own generation. After that the
        // highest wins: with 3 pending, a late 2 leaves it at 3.
        due = std::max(due, generation);
        countRemovals();
    }
    removalWake.notify_all();
}

// Takes one client at a time and releases the mutex while the stub is called, so that queueing and
// waiting are not blocked by a slow clean-up. The client being removed is named in removing, so
// that only requests of that client need to wait for it.
void WekInterfaceServer::removalLoop() {
    std::unique_lock<std::mutex> lock(removalMutex);
    for (;;) {
        removalWake.wait(lock, [this] { return (!pendingRemovals.empty() && !removalPaused) || !removalRunning; });
        // When the worker is told to end, it first finishes what is pending, unless removals are
        // paused.
        if (!removalRunning && (pendingRemovals.empty() || removalPaused)) return;
        while (!pendingRemovals.empty() && !removalPaused) {
            const std::string id = pendingRemovals.begin()->first;
            const uint64_t generation = pendingRemovals.begin()->second;
            pendingRemovals.erase(pendingRemovals.begin());
            removalBusy = true;
            removing = id;
            countRemovals();
            lock.unlock();
            // A client that came back since keeps what its new generation holds.
            if (clients.removalDue(id, generation)) {
                unregisterClient(id);
                clients.removed(id, generation);
            }
            lock.lock();
            removalBusy = false;
            removing.clear();
            countRemovals();
            // Sent after each client, not after the whole batch: a request may be waiting for just
            // this one, and pauseClientRemovals for the worker to be idle.
            removalWake.notify_all();
        }
    }
}

void WekInterfaceServer::awaitClientRemoval(const std::string& clientId) {
    if (removalsOutstanding == 0) return;  // the common case, without a lock every request shares
    std::unique_lock<std::mutex> lock(removalMutex);
    // Also gives up when removals are paused or the worker is ending, since the pending entry
    // might then never be worked off. Example: while A is being removed, a new request of A waits
    // here, but one of B finds its test true and passes at once.
    removalWake.wait(lock, [&] {
        return removalPaused || !removalRunning || (removing != clientId && pendingRemovals.count(clientId) == 0);
    });
}

// Call with removalMutex held. The result is what awaitClientRemoval and answerInPlace test
// without the lock. Moving an entry from pending to busy keeps the sum: one pending and none busy
// is 1, none pending and one busy is still 1, so the count does not drop to zero halfway.
void WekInterfaceServer::countRemovals() { removalsOutstanding = pendingRemovals.size() + (removalBusy ? 1 : 0); }

// The flag keeps the worker from taking another client, and the wait covers the one in progress.
// The pause lasts until resumeClientRemovals.
void WekInterfaceServer::pauseClientRemovals() {
    std::unique_lock<std::mutex> lock(removalMutex);
    removalPaused = true;
    // No time limit: the stub must not be unloaded while the worker is still inside it.
    removalWake.wait(lock, [this] { return !removalBusy; });
}

void WekInterfaceServer::resumeClientRemovals() {
    {
        std::lock_guard<std::mutex> lock(removalMutex);
        pendingRemovals.clear();  // stop has already dropped every client and subscription
        removalPaused = false;
        countRemovals();
    }
    removalWake.notify_all();
}

// The caller must hold futuresMutex. The zero wait only polls, so unfinished tasks stay in the
// list; the monitor's own future is among them while it runs this. valid is tested first because
// waiting on an empty future is undefined.
void WekInterfaceServer::cleanupAsyncFutures() {
    for (auto it = asyncFutures.begin(); it != asyncFutures.end();) {
        if (it->valid() && it->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            it = asyncFutures.erase(it);
        } else {
            ++it;
        }
    }
}

// Each pass drops finished futures and, in daemon mode, advances the idle timer. The timer starts
// on the first pass that finds no clients and is tested on later ones. A request that clears
// idleTimerActive in between makes the next empty pass start again from zero.
void WekInterfaceServer::monitorLoop() {
    while (monitorRunning) {
        {
            std::unique_lock<std::mutex> lock(monitorWakeMutex);
            monitorWake.wait_for(lock, kMonitorPeriod, [this] { return !monitorRunning; });
        }
        if (!monitorRunning) return;
        {
            std::lock_guard<std::mutex> lock(futuresMutex);
            cleanupAsyncFutures();
        }
        if (!config.daemonMode) continue;
        const size_t count = getClientCount();
        const auto now = std::chrono::steady_clock::now();
        const bool timerActive = idleTimerActive;
        if (count == 0 && !timerActive) {
            idleTimerActive = true;
            idleStartTime = now;
            logger::info("No clients connected, starting idle shutdown timer ({}ms)", config.idleTimeoutMs);
        } else if (count == 0) {
            // With a timeout of 45000 ms and passes 30 s apart, the timer starts at pass one, pass
            // two sees about 30000 and goes on, and pass three sees about 60000 and ends the
            // daemon.
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - idleStartTime).count();
            if (elapsed >= static_cast<long long>(config.idleTimeoutMs)) {
                logger::info("Idle timeout reached ({}ms with 0 clients), shutting down daemon...", elapsed);
                idleTimeoutReached = true;
                monitorRunning = false;
                return;
            }
        } else if (timerActive) {
            logger::info("Client connected, cancelling idle shutdown timer");
            idleTimerActive = false;
        }
    }
}

void WekInterfaceServer::setupLogForwarding() {
    deviceManager->setLogCallback([this](const std::string& level, const std::string& source, const std::string& message,
                                         const std::unordered_map<std::string, std::string>& fields) {
        forwardLogToClients(level, source, message, fields);
    });
    logger::info("Debug log forwarding enabled - all logs will be sent to connected clients");
}

void WekInterfaceServer::forwardLogToClients(const std::string& level, const std::string& source,
                                             const std::string& message,
                                             const std::unordered_map<std::string, std::string>& fields) {
    // The callback is installed in the constructor and stays in place, so messages can arrive
    // before the publisher has started or after it has stopped; those are dropped here.
    if (!config.debugLogForwarding || !logPublisher || !logPublisher->isRunning()) return;
    logPublisher->publish(toMessageText(buildLogPayload(level, source, message, fields)));
}

void WekInterfaceServer::handleDeviceError(const std::string& stubId, const std::string& error) {
    logger::error("Device stub error from {}: {}", stubId, error);
}

void WekInterfaceServer::sendJson(const std::string& clientId, const nlohmann::json& message) {
    sendText(clientId, toMessageText(message));
}

// Pool threads may wait up to a second for room in the client's queue. A receiving thread tries
// once, and any outcome other than a full queue is final.
void WekInterfaceServer::sendText(const std::string& clientId, std::string text) {
    if (!repliesInPlace) {
        bridge->sendResponse(clientId, std::move(text), kReplyWaitWhenFull);
        return;
    }
    // On a receiving thread: a full queue must neither hold up every client nor lose the answer.
    if (bridge->trySendResponse(clientId, text) != ZmqBridge::SendOutcome::QueueFull) return;
    // The finished text goes to the pool as a reply-only entry, whose handler just sends it with
    // the usual wait. Generation 0 serves because that path does no client accounting. The text is
    // copied, not moved, so that it is still there for the direct send if the pool refuses.
    if (!requests->submit({clientId, text, 0, true})) bridge->sendResponse(clientId, std::move(text));
}

void WekInterfaceServer::sendErrorResponse(const std::string& clientId, const nlohmann::json& request,
                                           const std::string& message) {
    sendJson(clientId, buildErrorResponseFromRequest(request, message));
}

// For errors with no request to refer to; the other overload takes the reply's details from the
// request it is given.
void WekInterfaceServer::sendErrorResponse(const std::string& clientId, const std::string& message) {
    sendJson(clientId, Response::createError("", "", message, "").toJson());
}

void WekInterfaceServer::sendSuccessResponse(const std::string& clientId, const nlohmann::json& request,
                                             nlohmann::json data, const std::string& message) {
    sendJson(clientId, buildSuccessResponseHelper(request, std::move(data), message));
}

}  // namespace wek

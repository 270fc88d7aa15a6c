/*
 * Reports the device's connection state to callers and subscribers from a snapshot cached in
 * lastSnapshot_. Requests enter through the route methods, while a background thread rebuilds the
 * snapshot and publishes it through the state manager for as long as subscriptions exist. An id is
 * recorded first, then the loop is ensured, then the callback is registered; removal drops the id
 * before the loop is checked for idleness. stateMutex_ guards the snapshot, subscriptionMutex_ the
 * ids and loopMutex_ the thread and its flags, and none of them is taken here while another is
 * held.
 */
#include "core/device/features/system_feature.hpp"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/device/features/capabilities_document.hpp"
#include "core/device/name_hash.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using Result = IDeviceStub::OperationResult;
using Clock = std::chrono::steady_clock;

namespace {

const internal::StateManager::Issuer kSystemIssuer = "system";
// The pause between two passes, not a fixed rate: a refresh that takes 200 ms makes passes start
// about 700 ms apart.
constexpr auto kRefreshPeriod = std::chrono::milliseconds(500);
constexpr auto kStopWarningAfter = std::chrono::seconds(1);

// Ticks of a monotonic clock, so a later call never gives a smaller id. Two calls within one tick
// give the same value, which subscribe() resolves by counting up.
std::uint64_t clockId() { return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()); }

// A decimal number at the start of the text ("7.000000" gives 7); nothing when there is none.
std::optional<std::uint64_t> leadingId(const StringMap& parameters) {
    const auto it = parameters.find("subscriptionId");
    if (it == parameters.end()) return std::nullopt;
    try {
        return std::stoull(it->second);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

SystemFeature::SystemFeature(WebSocketClient* deviceClient, internal::StateManager& stateManager,
                             const DeviceInfo& deviceInfo, const std::string& bridgeVersion,
                             Clock::time_point startTime)
    : deviceClient_(deviceClient),
      stateManager_(stateManager),
      deviceInfo_(deviceInfo),
      bridgeVersion_(bridgeVersion),
      startTime_(startTime) {
    // Fills lastSnapshot_ before anyone can call getState(), which only copies the cache and never
    // builds a snapshot itself.
    refresh();
}

// The loop uses the members, so it has to end before they go; destroying a std::thread that is
// still joinable would also terminate the process.
SystemFeature::~SystemFeature() { stop(); }

void SystemFeature::setOperationExecutor(OperationExecutor executor) { operationExecutor_ = std::move(executor); }

void SystemFeature::setManifestCapabilitiesGetter(ManifestCapabilitiesGetter getter) {
    manifestCapabilitiesGetter_ = std::move(getter);
}

// Picks the state in a fixed order: an open connection wins, then an error held by the state
// manager, then disconnected. A null client counts as not connected. Only the connected case fills
// the details.
DeviceStateData SystemFeature::buildSnapshot() const {
    DeviceStateData s;
    s.lastUpdate = Clock::now();
    if (deviceClient_ && deviceClient_->isConnected()) {
        s.state = DeviceState::Connected;
        s.stateName = "connected";
        s.statusMessage = "Device is connected and operational";
        // Counted from the startTime given to the constructor, not from the moment of connecting:
        // with a start 90 s ago, a device that connected just now still shows "90000".
        const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(s.lastUpdate - startTime_);
        s.details = {{"connection_status", "connected"},
                     {"health", "ok"},
                     {"uptime_ms", std::to_string(uptime.count())},
                     {"fw_version", deviceInfo_.firmwareVersion},
                     {"bridge_version", bridgeVersion_},
                     {"device_id", deviceInfo_.deviceId},
                     {"device_type", deviceInfo_.deviceType}};
    } else if (stateManager_.getState("").state == DeviceState::Error) {
        s.state = DeviceState::Error;
        s.stateName = "error";
        s.statusMessage = "Connection error occurred";
    } else {
        s.state = DeviceState::Disconnected;
        s.stateName = "disconnected";
        s.statusMessage = "Device is disconnected";
    }
    return s;
}

void SystemFeature::refresh(bool onlyChanges) {
    const DeviceStateData snapshot = buildSnapshot();
    bool changed = false;
    {
        std::lock_guard lock(stateMutex_);
        // Only state and message decide what counts as a change. lastUpdate and uptime_ms differ
        // on nearly every pass, so comparing them would turn each refresh into a change.
        changed = snapshot.state != lastSnapshot_.state || snapshot.statusMessage != lastSnapshot_.statusMessage;
        lastSnapshot_ = snapshot;
    }
    // Published after stateMutex_ is released, so a notification that calls getState() can take
    // that lock. With onlyChanges false the snapshot goes out even if nothing changed, which keeps
    // details such as the uptime current.
    if (changed || !onlyChanges) stateManager_.updateState("system", snapshot);
}

DeviceStateData SystemFeature::getState() const {
    std::lock_guard lock(stateMutex_);
    return lastSnapshot_;
}

nlohmann::json SystemFeature::getCapabilities() const {
    // The constructor sets no executor, so setOperationExecutor() has to come first. Through
    // executeOperation() this exception becomes an error result; a direct caller receives it as
    // thrown.
    if (!operationExecutor_) throw std::runtime_error("Operation executor not set. Cannot read capabilities from device.");
    return CapabilitiesBuilder::buildCapabilities(*operationExecutor_, manifestCapabilitiesGetter_);
}

Result SystemFeature::executeOperation(const std::string& operation, const StringMap& parameters,
                                       DeviceStateCallback callback, std::uint64_t idHint,
                                       const std::string& transactionId, const std::string& clientId) {
    Result r;
    r.transactionId = transactionId;
    try {
        // The case labels are hashes computed at compile time. Two operation names with the same
        // hash would be duplicate labels and fail to compile.
        switch (djb2(operation)) {
            case djb2("get_state"):
                r.success = true;
                r.stateData = getState();
                return r;
            case djb2("get_capabilities"):
                r.data["capabilities"] = getCapabilities().dump();
                r.success = true;
                return r;
            case djb2("subscribe"): {
                if (!callback) {
                    r.error = "Callback required for subscribe operation";
                    return r;
                }
                // An idHint of 0 means no preference and takes an id from the clock. The reply
                // uses the id of the returned subscription, because subscribe() may have moved
                // past the hint: with 7 taken and 8 free, a hint of 7 ends up as 8.
                const Subscription s = subscribe(std::move(callback), idHint != 0 ? idHint : clockId(), clientId);
                r.success = true;
                r.data["subscriptionId"] = std::to_string(s.id);
                return r;
            }
            case djb2("unsubscribe"): {
                const auto it = parameters.find("subscriptionId");
                if (it == parameters.end()) {
                    r.error = "subscriptionId parameter required for unsubscribe";
                    return r;
                }
                std::uint64_t id = 0;
                try {
                    id = std::stoull(it->second);
                } catch (const std::exception& e) {
                    r.error = std::string("Invalid subscriptionId: ") + e.what();
                    return r;
                }
                // Another client's id ends nothing and is answered alike.
                unsubscribe(Subscription{id, true}, &clientId);
                r.success = true;
                r.data["message"] = "Unsubscribed successfully";
                return r;
            }
            case djb2("connect"):
                r.success = true;
                r.data["message"] = "Connect operation forwarded to device stub";
                return r;
            case djb2("disconnect"):
                r.success = true;
                r.data["message"] = "Disconnect operation forwarded to device stub";
                return r;
            default:
                r.error = "Unknown operation: " + operation +
                          " for system feature. Supported: get_state, get_capabilities, subscribe, unsubscribe, "
                          "connect, disconnect";
                return r;
        }
    } catch (const std::exception& e) {
        // Needed because success can already be true when a later step throws; get_state sets it
        // before copying the snapshot.
        r.success = false;
        r.error = e.what();
        return r;
    }
}

// Reserves the id for the client, or returns false and changes nothing. The count is copied to
// subscriberCount_ under the same lock, so that ensureLoop() and stopLoopIfIdle() can read it
// while holding only loopMutex_.
bool SystemFeature::addSubscriptionId(std::uint64_t id, const std::string& clientId) {
    std::lock_guard lock(subscriptionMutex_);
    if (!subscriptionIds_.add(id, clientId, {})) return false;
    subscriberCount_.store(subscriptionIds_.size());
    return true;
}

Subscription SystemFeature::subscribe(DeviceStateCallback callback, std::uint64_t id, const std::string& clientId) {
    // An id from the clock that is taken already moves on to the next free one.
    while (!addSubscriptionId(id, clientId)) ++id;
    return registerSubscriber(std::move(callback), id);
}

// Expects the id to be reserved already by addSubscriptionId(): ensureLoop() starts nothing while
// the subscriber count is 0.
Subscription SystemFeature::registerSubscriber(DeviceStateCallback callback, std::uint64_t id) {
    const DeviceStateData snapshot = buildSnapshot();
    bool changed = false;
    {
        std::lock_guard lock(stateMutex_);
        changed = snapshot.state != lastSnapshot_.state || snapshot.statusMessage != lastSnapshot_.statusMessage;
        lastSnapshot_ = snapshot;
    }
    // A real change is everyone's news; otherwise the snapshot goes to the new subscriber
    // alone, and the others keep to the loop's refreshes.
    if (changed) stateManager_.updateState("system", snapshot);
    ensureLoop();
    // Registered after the possible updateState() above, so the new subscriber does not get this
    // snapshot from that call as well.
    return stateManager_.subscribeWithSnapshot("system", std::move(callback), id, kSystemIssuer, snapshot);
}

Subscription SystemFeature::subscribeToOperation(const std::string& operation, DeviceStateCallback callback,
                                                 const StringMap& parameters, const std::string&,
                                                 const std::string& clientId) {
    if (operation != "get_state") {
        throw std::runtime_error("Unsupported operation for subscription: " + operation +
                                 ". Only 'get_state' is supported.");
    }
    if (!callback) throw std::runtime_error("Callback required for subscribeToOperation");
    // An id the caller asked for is taken exactly or refused, unlike in subscribe(), which moves
    // on to a free one. "7.000000" asks for 7 and throws if 7 is in use; a missing id or a text
    // such as "abc" falls through to a clock id.
    if (const auto requested = leadingId(parameters)) {
        if (!addSubscriptionId(*requested, clientId)) throw std::runtime_error("subscriptionId already in use");
        return registerSubscriber(std::move(callback), *requested);
    }
    return subscribe(std::move(callback), clockId(), clientId);
}

void SystemFeature::unsubscribe(Subscription subscription, const std::string* owner) {
    if (!subscription.valid) return;
    {
        std::lock_guard lock(subscriptionMutex_);
        // When nothing was removed, neither the state manager nor the loop is touched, so
        // repeating an unsubscribe has no further effect.
        if (!subscriptionIds_.remove(subscription.id, owner)) return;
        subscriberCount_.store(subscriptionIds_.size());
    }
    stateManager_.unsubscribe(subscription, kSystemIssuer);
    // Called with subscriptionMutex_ released: this may join the loop thread, and a notification
    // running there may itself need that mutex to unsubscribe.
    stopLoopIfIdle();
}

void SystemFeature::clientDisconnected(const std::string& clientId) {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(subscriptionMutex_);
        // Takes out all of the client's ids in one locked step; the state manager is then told
        // about each of them without the lock.
        ids = subscriptionIds_.removeClient(clientId);
        subscriberCount_.store(subscriptionIds_.size());
    }
    if (ids.empty()) return;
    for (const std::uint64_t id : ids) stateManager_.unsubscribe(Subscription{id, true}, kSystemIssuer);
    stopLoopIfIdle();
}

// Tells whether the id is in use in this feature, whichever client holds it.
bool SystemFeature::ownsSubscription(std::uint64_t id) const {
    std::lock_guard lock(subscriptionMutex_);
    return subscriptionIds_.contains(id);
}

// Publishes only if the state or message differs, so repeated events for the same state stay
// silent.
void SystemFeature::onLifecycleChange() { refresh(true); }

// ---- refresh loop -------------------------------------------------------------------------

void SystemFeature::loop() {
    std::unique_lock lock(loopMutex_);
    while (!stopRequested_) {
        lock.unlock();
        refresh();
        lock.lock();
        loopCv_.wait_for(lock, kRefreshPeriod, [this] { return stopRequested_; });
    }
    loopRunning_ = false;
    loopCv_.notify_all();
}

// Starts the loop if there are subscribers and none is running. While stopping_ is set it returns
// at once, and stopLoopIfIdle() calls it again after its join. Joining a finished thread under
// loopMutex_ cannot block on that lock, since the loop clears loopRunning_ as its last act while
// holding it.
void SystemFeature::ensureLoop() {
    std::lock_guard lock(loopMutex_);
    if (subscriberCount_.load() == 0 || stopping_) return;
    if (loopRunning_) {
        // A stop asked for from inside a notification is called off: somebody subscribed again.
        stopRequested_ = false;
        return;
    }
    // A loop that stopped itself from its own thread has ended; only its handle is left.
    if (loopThread_.joinable()) loopThread_.join();
    stopRequested_ = false;
    loopRunning_ = true;
    loopThread_ = std::thread(&SystemFeature::loop, this);
}

void SystemFeature::stopLoopIfIdle() {
    std::thread finished;
    {
        std::lock_guard lock(loopMutex_);
        // The count is read under loopMutex_ so that a subscriber arriving in between is noticed:
        // either here, or by its own ensureLoop(), which waits for this lock.
        if (subscriberCount_.load() != 0 || !loopRunning_ || stopping_) return;
        stopRequested_ = true;
        loopCv_.notify_all();
        // The last subscriber left from inside a notification: the loop ends after this pass.
        if (loopThread_.get_id() == std::this_thread::get_id()) return;
        // Marks this call as the one that joins the thread. Until it is cleared, ensureLoop()
        // starts no second loop, other idle checks return and stop() waits.
        stopping_ = true;
        finished = std::move(loopThread_);
    }
    // Joined without the lock, which the loop needs to finish.
    finished.join();
    {
        std::lock_guard lock(loopMutex_);
        stopping_ = false;
        stopRequested_ = false;
    }
    // stop() may be waiting for this join to end.
    loopCv_.notify_all();
    // Somebody may have subscribed while the loop was stopping.
    ensureLoop();
}

// Ends the loop and waits for it, whether or not subscribers remain. The subscription ids are left
// as they are.
void SystemFeature::stop() {
    std::thread running;
    {
        std::unique_lock lock(loopMutex_);
        stopRequested_ = true;
        loopCv_.notify_all();
        // A thread cannot join itself, so a stop from inside a notification only leaves the
        // request set; the loop ends after the current pass.
        if (loopThread_.get_id() == std::this_thread::get_id()) return;
        loopCv_.wait(lock, [this] { return !stopping_; });
        // Set again because a stopLoopIfIdle() that finished during the wait has put it back to
        // false.
        stopRequested_ = true;
        stopping_ = true;
        loopCv_.notify_all();
        running = std::move(loopThread_);
        // The time limit only decides when the warning is logged; the join below still waits as
        // long as the loop needs. The wait releases loopMutex_, which the loop must take to clear
        // loopRunning_.
        if (running.joinable() && !loopCv_.wait_for(lock, kStopWarningAfter, [this] { return !loopRunning_; })) {
            logger::warn("System refresh thread still running; waiting");
        }
    }
    if (running.joinable()) running.join();
    std::lock_guard lock(loopMutex_);
    // Back to the idle values, so a later subscription can start a new loop.
    stopping_ = false;
    stopRequested_ = false;
    loopRunning_ = false;
}

// ---- router entry -------------------------------------------------------------------------

Result SystemFeature::routeOperation(const std::string& operation, const StringMap& parameters,
                                     const std::string& transactionId, const std::string& clientId) {
    // Passes no callback, so "subscribe" sent this way is answered with an error; subscriptions
    // come in through routeSubscribe().
    return executeOperation(operation, parameters, {}, 0, transactionId, clientId);
}

Subscription SystemFeature::routeSubscribe(const std::string& operation, DeviceStateCallback callback,
                                           const StringMap& parameters, const std::string& transactionId,
                                           const std::string& clientId) {
    return subscribeToOperation(operation, std::move(callback), parameters, transactionId, clientId);
}

void SystemFeature::routeUnsubscribe(const std::string&, Subscription subscription) { unsubscribe(subscription); }

}  // namespace wek::device::stubs::kadrel::features

/*
 * Runs the headset's firmware operations and reports their course to subscribers. A start request
 * claims a single running flag and hands the image path to a worker thread, while selecting a boot
 * partition claims the same flag for the time of its two frames, so the two exclude each other.
 * Lines from the root terminal are queued for the worker while the flag is set, and are passed on
 * to subscribers as log events in either case. The line mutex guards the queue, a separate mutex
 * guards the subscribers, and callbacks run with neither held by this code. On destruction the
 * worker is stopped and joined before the terminal's message callback is removed.
 */
#include "core/device/features/firmware_feature.hpp"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <utility>
#include <vector>

#include "core/device/websocket_client.hpp"
#include "core/utils/config.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;
using Result = IDeviceStub::OperationResult;

namespace {

constexpr const char* kAlreadyRunning = "An OTA update is already in progress";

std::uint32_t setting(const char* name, std::uint32_t fallback) {
    return wek::utils::config::uint32Setting(name, fallback, 0, UINT32_MAX);
}

// An empty value counts as missing, so a "target" of "" becomes "auto" just as an absent one does.
std::string paramOr(const StringMap& params, const char* key, std::string fallback) {
    const auto it = params.find(key);
    return it == params.end() || it->second.empty() ? fallback : it->second;
}

// A "$" or "," in the value would end the frame early and smuggle in a second command.
bool validPartitionName(const std::string& name) {
    // regex_match must cover the whole string: "ota_0" passes, while an empty name, "ota 0" or 41
    // characters fail. Being static, the pattern is compiled once, on first use.
    static const std::regex allowed("[A-Za-z0-9_-]{1,40}");
    return std::regex_match(name, allowed);
}

DeviceStateData event(DeviceState state, const std::string& message, StringMap details) {
    DeviceStateData d;
    d.state = state;
    // Any state other than Connected is named "error", so a new state passed in here needs a name
    // of its own.
    d.stateName = state == DeviceState::Connected ? "connected" : "error";
    d.statusMessage = message;
    d.details = std::move(details);
    d.lastUpdate = std::chrono::steady_clock::now();
    return d;
}

}  // namespace

// Each member's default serves as the fallback for its own variable, so the defaults live in the
// struct alone.
FirmwareSettings FirmwareSettings::fromEnvironment() {
    FirmwareSettings s;
    s.ackTimeoutMs = setting("WEK_FIRMWARE_ACK_TIMEOUT_MS", s.ackTimeoutMs);
    s.porTimeoutMs = setting("WEK_FIRMWARE_POR_TIMEOUT_MS", s.porTimeoutMs);
    s.bootSettleMs = setting("WEK_FIRMWARE_BOOT_SETTLE_MS", s.bootSettleMs);
    s.quietLimitMs = setting("WEK_FIRMWARE_QUIET_LIMIT_MS", s.quietLimitMs);
    s.deadlineMs = setting("WEK_FIRMWARE_DEADLINE_MS", s.deadlineMs);
    s.maxImageBytes = setting("WEK_FIRMWARE_MAX_IMAGE_BYTES", s.maxImageBytes);
    return s;
}

FirmwareFeature::FirmwareFeature(WebSocketClient* deviceClient, WebSocketClient* rootTerminalClient,
                                 FirmwareSettings settings)
    : deviceClient_(deviceClient), rootTerminalClient_(rootTerminalClient), settings_(settings) {
    terminalWatch_->feature = this;
    if (rootTerminalClient_) {
        // The listener holds the shared watch and not `this`, so it stays valid after the feature
        // is destroyed. It calls the feature with the watch mutex held, and terminalLost then
        // takes lineMutex_; code that holds lineMutex_ must therefore not lock the watch, or the
        // two could deadlock.
        rootTerminalClient_->setConnectionListener([watch = terminalWatch_](bool connected) {
            if (connected) return;
            std::lock_guard lock(watch->mutex);
            ++watch->losses;
            if (watch->feature) watch->feature->terminalLost();
        });
    }
}

FirmwareFeature::~FirmwareFeature() {
    {
        // Waits for a listener call already in progress, since that call holds this mutex. Later
        // calls find a null feature and just count the loss.
        std::lock_guard lock(terminalWatch_->mutex);
        terminalWatch_->feature = nullptr;
    }
    {
        // The flag changes under the mutex of the line queue, so a wait that tests it under this
        // mutex cannot miss the wake-up between its test and its sleep.
        std::lock_guard lock(lineMutex_);
        updateRunning_ = false;
        lineAvailable_.notify_all();
    }
    // Needed even after an update has ended: destroying a std::thread that is still joinable
    // terminates the process.
    if (updateThread_.joinable()) updateThread_.join();
    // The connection outlives this feature and must not call into it afterwards.
    if (rootTerminalClient_) rootTerminalClient_->setMessageCallback(nullptr);
}

Result FirmwareFeature::executeOperation(const std::string& operation, const StringMap& params,
                                         const std::string& transactionId) {
    if (operation == "start_update") return handleStartUpdate(params);
    if (operation == "get_partitions") return handleGetPartitions();
    if (operation == "boot_partition") return handleBootPartition(params);
    Result r;
    r.transactionId = transactionId;
    r.error = "Unknown firmware operation: " + operation;
    return r;
}

Result FirmwareFeature::handleStartUpdate(const StringMap& params) {
    Result r;
    bool idle = false;
    // Test and claim are one atomic step, so of two simultaneous starts one wins and the other
    // gets the error.
    if (!updateRunning_.compare_exchange_strong(idle, true)) {
        r.error = kAlreadyRunning;
        return r;
    }
    const char* fromEnvironment = std::getenv("WEK_FIRMWARE_PATH");
    // The request's filePath comes first, then a non-empty WEK_FIRMWARE_PATH, then the built-in
    // default.
    const std::string path = paramOr(params, "filePath",
                                     fromEnvironment && *fromEnvironment ? fromEnvironment : kDefaultImagePath);
    const std::string target = paramOr(params, "target", "auto");
    // A worker that has finished stays joinable until joined, and assigning a new thread over a
    // joinable one would terminate the process.
    if (updateThread_.joinable()) updateThread_.join();
    updateThread_ = std::thread(&FirmwareFeature::runOtaSequence, this, path, target);
    // Success here means that the worker was launched; how the update goes is told through the
    // events.
    r.success = true;
    r.data = {{"status", "started"}, {"filePath", path}, {"target", target}};
    return r;
}

Result FirmwareFeature::handleGetPartitions() {
    Result r;
    r.success = true;
    r.data = {{"supported", "false"}, {"message", "Partition readback not implemented"}};
    return r;
}

Result FirmwareFeature::handleBootPartition(const StringMap& params) {
    Result r;
    const std::string partition = paramOr(params, "partition", "AUTO");
    // Checked before the flag is claimed, so a bad name returns without having to release
    // anything.
    if (!validPartitionName(partition)) {
        r.error = "Invalid partition name";
        return r;
    }
    // Held like an update while the two frames go out: their answers would be taken for the transfer's.
    bool idle = false;
    if (!updateRunning_.compare_exchange_strong(idle, true)) {
        r.error = kAlreadyRunning;
        return r;
    }
    const bool reachable = ensureTerminalConnected();
    if (reachable) {
        sendTmrk("PART", partition);
        sendTmrk("CMND", "BOOTPART");
    }
    // Released ahead of both returns below, so an unreachable terminal does not block later
    // updates.
    updateRunning_ = false;
    if (!reachable) {
        r.error = "Root Terminal channel not reachable";
        return r;
    }
    r.success = true;
    r.data["partition"] = partition;
    return r;
}

// The operation name and the parameters are ignored: a subscriber gets all events of this feature.
// Ids start at 1 and count up.
Subscription FirmwareFeature::subscribeToOperation(const std::string&, DeviceStateCallback callback,
                                                   const StringMap&, const std::string&, const std::string& clientId) {
    const std::uint64_t id = nextSubscriptionId_.fetch_add(1);
    std::lock_guard lock(subscriberMutex_);
    subscribers_.add(id, clientId, std::move(callback));
    return Subscription{id, true};
}

void FirmwareFeature::unsubscribeFromOperation(Subscription subscription) {
    std::lock_guard lock(subscriberMutex_);
    subscribers_.remove(subscription.id);
}

void FirmwareFeature::clientDisconnected(const std::string& clientId) {
    std::lock_guard lock(subscriberMutex_);
    subscribers_.removeClient(clientId);
}

// Callbacks are copied under the lock and called after it is released, so a callback may subscribe
// or unsubscribe without deadlocking. The price is that one removed in between can still be called
// once more.
void FirmwareFeature::deliver(const DeviceStateData& record) {
    std::vector<DeviceStateCallback> callbacks;
    {
        std::lock_guard lock(subscriberMutex_);
        callbacks.reserve(subscribers_.size());
        for (const auto& [id, entry] : subscribers_.entries()) callbacks.push_back(entry.value);
    }
    for (const DeviceStateCallback& callback : callbacks) {
        // Calling an empty std::function would throw and cut off the remaining subscribers.
        if (callback) callback(record);
    }
}

void FirmwareFeature::emitProgress(const std::string& phase, std::int32_t percent, const std::string& message) {
    deliver(event(DeviceState::Connected, message,
                  {{"feature", "firmware"}, {"operation", "update_progress"}, {"phase", phase},
                   {"percent", std::to_string(percent)}, {"done", "false"}, {"message", message}}));
}

// Sends the closing event, the one with "done" set to "true". The queue is asked for its drop
// total first, so that a run of lost lines still open at the end is logged before subscribers hear
// of the result.
void FirmwareFeature::emitDone(bool success, const std::string& message) {
    std::uint64_t total = 0;
    {
        std::lock_guard lock(lineMutex_);
        total = lines_.endBurst();  // a burst that lasted to the end of the update
    }
    logDropTotal(total);
    deliver(event(success ? DeviceState::Connected : DeviceState::Error, message,
                  {{"feature", "firmware"}, {"operation", "update_progress"}, {"phase", success ? "done" : "error"},
                   {"done", "true"}, {"success", success ? "true" : "false"}, {"message", message}}));
}

void FirmwareFeature::emitLog(const std::string& line) {
    {
        // Terminal lines can be large: no copies for nobody.
        std::lock_guard lock(subscriberMutex_);
        if (subscribers_.empty()) return;
    }
    std::string trimmed = line;
    // Trims the end of the line alone: "OK \r\n" becomes "OK", while leading blanks stay. A line
    // of nothing but these characters yields no event.
    while (!trimmed.empty()) {
        const char last = trimmed.back();
        if (last != '\0' && last != '\n' && last != '\r' && last != ' ') break;
        trimmed.pop_back();
    }
    if (trimmed.empty()) return;
    // Log events carry "log" but no "phase", "percent" or "done", which is how a receiver tells
    // them from progress.
    deliver(event(DeviceState::Connected, trimmed,
                  {{"feature", "firmware"}, {"operation", "update_progress"}, {"log", trimmed}}));
}

void FirmwareFeature::onTerminalMessage(const std::string& line) {
    FirmwareLineQueue::Pushed pushed;
    {
        std::lock_guard lock(lineMutex_);
        // Only the update's waits take lines, so none are kept while no update runs.
        if (updateRunning_) pushed = lines_.push(line, std::chrono::steady_clock::now());
    }
    // Waking waiters, logging and calling subscribers all happen after the lock is released, so a
    // slow subscriber does not keep the worker from the queue.
    if (pushed.queued) lineAvailable_.notify_all();
    if (pushed.droppedSoFar) {
        logger::warn("[FirmwareFeature] Terminal line queue full: {} line(s) dropped so far", *pushed.droppedSoFar);
    }
    logDropTotal(pushed.burstTotal);
    emitLog(line);
}

void FirmwareFeature::terminalLost() {
    // Wakes the flash's wait, which then sees the loss.
    std::lock_guard lock(lineMutex_);
    lineAvailable_.notify_all();
}

// The total covers the queue's whole life and not just the latest burst; zero means that there was
// no burst to close.
void FirmwareFeature::logDropTotal(std::uint64_t total) {
    if (total != 0) logger::warn("[FirmwareFeature] Terminal line queue: {} line(s) dropped in all", total);
}

bool FirmwareFeature::ensureTerminalConnected() {
    if (!rootTerminalClient_) return false;
    if (rootTerminalClient_->isConnected()) return true;
    // Set before connecting, so that lines arriving right after the connection opens already have
    // a receiver.
    rootTerminalClient_->setMessageCallback([this](const std::string& line) { onTerminalMessage(line); });
    if (!rootTerminalClient_->connect()) {
        logger::error("[FirmwareFeature] Failed to connect Root Terminal channel");
        return false;
    }
    return true;
}

}  // namespace wek::device::stubs::kadrel::features

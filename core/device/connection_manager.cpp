/*
 * Drives one WebSocket client through connect, disconnect and reset, and turns the outcomes into
 * state reports. Two paths lead to report(): the public steps, serialised by mutex_, and the
 * client's connection listener, for changes the client makes by itself. busy_ silences the second
 * path while a step is inside the client, so that one change is not reported twice. A null client
 * is accepted, and connecting or disconnecting then does nothing.
 */
#include "core/device/connection_manager.hpp"

#include <utility>

#include "core/device/stream_manager.hpp"
#include "core/device/websocket_client.hpp"
#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::internal::managers {

namespace logger = wek::utils::logger;

ConnectionManager::ConnectionManager(WebSocketClient* client, StreamManager& streamManager,
                                     LifecycleListener lifecycleListener, std::string deviceId,
                                     std::string websocketUrl, StateCallback stateCallback)
    : client_(client),
      streamManager_(streamManager),
      lifecycleListener_(std::move(lifecycleListener)),
      deviceId_(std::move(deviceId)),
      websocketUrl_(std::move(websocketUrl)),
      stateCallback_(std::move(stateCallback)) {
    if (client_) client_->setConnectionListener([this](bool connected) { connectionChanged(connected); });
}

ConnectionManager::~ConnectionManager() {
    // The client is not owned and may live on; a listener left in place would call into a
    // destroyed manager.
    if (client_) client_->setConnectionListener(nullptr);
}

void ConnectionManager::lifecycleChanged() {
    if (lifecycleListener_) lifecycleListener_();
}

// Reached from connect() and disconnect() with mutex_ held, so a callback must not call either of
// them on the same thread. From the connection listener it runs without that lock.
void ConnectionManager::report(DeviceState state, const std::string& message) {
    if (stateCallback_) {
        stateCallback_(state, message);
    } else {
        lifecycleChanged();
    }
}

void ConnectionManager::connectionChanged(bool connected) {
    if (busy_) return;
    if (connected) {
        logger::debug("Device connection re-established: deviceId={}", deviceId_);
        report(DeviceState::Connected, "Connected to WebSocket server");
    } else {
        logger::debug("Device connection lost: deviceId={}", deviceId_);
        report(DeviceState::Disconnected, "Connection to WebSocket server lost");
    }
}

void ConnectionManager::initialize() {
    logger::debug("Initializing device: deviceId={}", deviceId_);
    logger::debug("Device initialized successfully: deviceId={}", deviceId_);
}

void ConnectionManager::connect() {
    std::lock_guard lock(mutex_);
    if (!client_) return;
    if (client_->isConnected()) {
        logger::debug("Device already connected: deviceId={}, websocketUrl={}", deviceId_, websocketUrl_);
        // The connection came back by itself: the state says so, whatever it said before.
        report(DeviceState::Connected, "Connected to WebSocket server");
        return;
    }
    logger::debug("Connecting to WebSocket server: deviceId={}, websocketUrl={}", deviceId_, websocketUrl_);
    // Covers the client's own call only; a connection lost after it is reported through
    // connectionChanged() again.
    busy_ = true;
    const bool opened = client_->connect();
    busy_ = false;
    // A failed attempt need not be final: the client may go on retrying, and a later success then
    // arrives through connectionChanged().
    if (!opened) {
        logger::warn("Device connection failed (no device available): deviceId={}, websocketUrl={}", deviceId_,
                     websocketUrl_);
        report(DeviceState::Disconnected, "Failed to connect to WebSocket server");
        return;
    }
    logger::info("Device connected successfully: deviceId={}, websocketUrl={}", deviceId_, websocketUrl_);
    report(DeviceState::Connected, "Connected to WebSocket server");
    logger::debug(
        "Connection established - get_capabilities should be called explicitly to fetch register maps: deviceId={}",
        deviceId_);
}

void ConnectionManager::disconnect() {
    // A connect waiting for a silent headset holds the lock for up to its 10 s.
    if (client_) client_->abortConnect();
    std::lock_guard lock(mutex_);
    if (!client_) return;
    if (!client_->isConnected()) {
        logger::debug("Device already disconnected: deviceId={}", deviceId_);
        // A client whose connect failed keeps retrying in the background; "disconnect" ends that too.
        client_->disconnect();
        // busy_ stays false here and nothing is reported, since the connection was already down
        // before this call.
        return;
    }
    logger::debug("Disconnecting from WebSocket server: deviceId={}", deviceId_);
    streamManager_.clear();
    // Detached before the close, so messages and errors arriving during it are not handed on. This
    // class does not install them again; their owner has to do so before the next connection is
    // used.
    client_->setMessageCallback(nullptr);
    client_->setErrorCallback(nullptr);
    busy_ = true;
    client_->disconnect();
    busy_ = false;
    logger::info("Device disconnected successfully: deviceId={}", deviceId_);
    report(DeviceState::Disconnected, "Disconnected from WebSocket server");
}

void ConnectionManager::reset() {
    // disconnect() takes mutex_ itself and the mutex is not recursive, so reset() must not hold it
    // here.
    disconnect();
    initialize();
    logger::info("KadrelOrvaneStub reset: deviceId={}", deviceId_);
}

}  // namespace wek::device::stubs::kadrel::internal::managers

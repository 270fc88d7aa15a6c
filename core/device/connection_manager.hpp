#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/device/i_device_stub.hpp"

namespace wek {
class WebSocketClient;
}

namespace wek::device::stubs::kadrel::internal {
class StreamManager;
}

namespace wek::device::stubs::kadrel::internal::managers {

// Runs the device connection's connect, disconnect and reset steps and reports the
// resulting state. connect and disconnect are serialised; the callbacks run under that lock.
// The state also follows the connection between those steps: when the client reconnects by
// itself, or its connection closes, that is reported on the connection's thread.
class ConnectionManager {
public:
    using StateCallback = std::function<void(DeviceState, const std::string&)>;
    // Called after every connect attempt and every disconnect (the system snapshot refresh)
    // when there is no state callback; a state callback is expected to do that refresh itself,
    // so that one change is published once.
    using LifecycleListener = std::function<void()>;

    // The client is not owned; the stream manager must outlive the manager.
    ConnectionManager(WebSocketClient* client, StreamManager& streamManager, LifecycleListener lifecycleListener,
                      std::string deviceId, std::string websocketUrl, StateCallback stateCallback);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    void initialize();
    void connect();
    // Also stops a client that is still retrying in the background after a failed connect.
    void disconnect();
    // Disconnects and initialises again; does not reconnect.
    void reset();

private:
    void lifecycleChanged();
    void report(DeviceState state, const std::string& message);
    // The client's own transitions, outside connect and disconnect.
    void connectionChanged(bool connected);

    WebSocketClient* client_;
    StreamManager& streamManager_;
    LifecycleListener lifecycleListener_;
    std::string deviceId_;
    std::string websocketUrl_;
    StateCallback stateCallback_;
    std::mutex mutex_;
    // Set while connect or disconnect runs: they report the outcome themselves.
    std::atomic<bool> busy_{false};
};

}  // namespace wek::device::stubs::kadrel::internal::managers

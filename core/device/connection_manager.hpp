#pragma once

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
class ConnectionManager {
public:
    using StateCallback = std::function<void(DeviceState, const std::string&)>;
    // Called after every connect attempt and every disconnect (the system snapshot refresh).
    using LifecycleListener = std::function<void()>;

    // The client is not owned; the stream manager must outlive the manager.
    ConnectionManager(WebSocketClient* client, StreamManager& streamManager, LifecycleListener lifecycleListener,
                      std::string deviceId, std::string websocketUrl, StateCallback stateCallback);

    void initialize();
    void connect();
    // Also stops a client that is still retrying in the background after a failed connect.
    void disconnect();
    // Disconnects and initialises again; does not reconnect.
    void reset();

private:
    void lifecycleChanged();

    WebSocketClient* client_;
    StreamManager& streamManager_;
    LifecycleListener lifecycleListener_;
    std::string deviceId_;
    std::string websocketUrl_;
    StateCallback stateCallback_;
    std::mutex mutex_;
};

}  // namespace wek::device::stubs::kadrel::internal::managers

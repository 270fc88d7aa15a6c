#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/utils/counted_report.hpp"
#include "core/device/i_device_stub.hpp"

namespace wek::device::stubs::kadrel::features {
class SystemFeature;
}

namespace wek::device::stubs::kadrel::internal::transport {

class WebSocketCommandExecutor;

// The receiving end of the headset's command connection: decodes every text frame and hands
// it to the command transport, and turns connection errors into the device's error state.
class WebSocketHandler {
public:
    using StateCallback = std::function<void(DeviceState, const std::string&)>;
    using MessageCallback = std::function<void(const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&)>;

    // The executor and the system feature (may be null) are not owned. The clock paces the
    // once-a-second lines of bad and unsolicited frames.
    WebSocketHandler(WebSocketCommandExecutor& executor, features::SystemFeature* systemFeature, std::string deviceId,
                     StateCallback stateCallback, ReportClock clock = {});

    WebSocketHandler(const WebSocketHandler&) = delete;
    WebSocketHandler& operator=(const WebSocketHandler&) = delete;

    // Both run on the WebSocket library's thread.
    void handleMessage(const std::string& text);
    void handleError(const std::string& error);

    // Each callback runs under the callback lock and must not call these setters.
    void setMessageCallback(MessageCallback callback);
    void setErrorCallback(ErrorCallback callback);

private:
    // Calls the message callback; the caller holds the callback lock and has checked it is set.
    void forward(const std::string& clientJson);

    WebSocketCommandExecutor& executor_;
    features::SystemFeature* systemFeature_;
    std::string deviceId_;
    StateCallback stateCallback_;
    std::mutex callbackMutex_;
    MessageCallback messageCallback_;
    ErrorCallback errorCallback_;
    CountedReport badFrames_;
    CountedReport unsolicitedFrames_;
};

}  // namespace wek::device::stubs::kadrel::internal::transport

#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wek {

class WebSocketClientImpl;

// One WebSocket connection (ws:// or wss://) with a blocking connect, automatic
// reconnection in the background, boolean sends and one message and one error callback.
// Never throws on connection trouble: failures are a false result plus a log line.
class WebSocketClient {
public:
    using MessageCallback = std::function<void(const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&)>;

    explicit WebSocketClient(const std::string& url);
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Starts the connection and waits up to 10 s for it to open.
    bool connect();
    // Closes the connection, stops reconnecting and the monitor thread, clears both callbacks.
    void disconnect();
    // Body of the monitor thread.
    void run();

    bool send(const std::string& message);
    bool sendBinary(const std::string& data);
    bool isConnected() const;

    void setMessageCallback(MessageCallback callback);
    void setErrorCallback(ErrorCallback callback);
    void handleMessage(const std::string& message);
    void handleError(const std::string& reason);

    // Client certificate and key (both empty: none) and CA file (empty: system trust store)
    // for the next secure connection.
    void setTlsOptions(const std::string& certFile, const std::string& keyFile, const std::string& caFile);
    void setUrl(const std::string& url);
    std::string url() const;

    static constexpr int kConnectWaitMs = 10000;
    static constexpr int kMonitorPeriodMs = 100;

private:
    enum class EventKind { Message, Open, Close, Error };
    void onEvent(EventKind kind, const std::string& payload);
    void installEventHandler();

    std::string url_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> running_{false};
    std::unique_ptr<std::thread> monitorThread_;
    std::atomic<bool> monitorExited_{false};
    mutable std::mutex mutex_;
    std::condition_variable openSignal_;
    MessageCallback messageCallback_;
    ErrorCallback errorCallback_;
    std::unique_ptr<WebSocketClientImpl> impl_;
};

}  // namespace wek

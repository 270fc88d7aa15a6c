#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace wek {

class WebSocketClientImpl;
struct QueuedFrame;

// One WebSocket connection (ws:// or wss://) with a blocking connect, automatic
// reconnection in the background, boolean sends and one message and one error callback.
// Never throws on connection trouble: failures are a false result plus a log line.
class WebSocketClient {
public:
    using MessageCallback = std::function<void(const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&)>;
    // Told true when the connection opens and false when it closes or is seen lost, on the
    // connection's or the monitor's thread, without the client's lock. Kept across disconnect
    // (which reports nothing).
    using ConnectionListener = std::function<void(bool connected)>;

    explicit WebSocketClient(const std::string& url);
    ~WebSocketClient();

    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Starts the connection and waits up to 10 s for it to open.
    bool connect();
    // Closes the connection, stops reconnecting and the monitor thread, clears both callbacks.
    void disconnect();
    // Ends a connect waiting for the connection to open: it returns false at once (the client
    // keeps trying in the background until disconnect).
    void abortConnect();
    // Body of the monitor thread.
    void run();

    bool send(const std::string& message);
    // `send` in two halves, so that a caller who then waits for the answer to the frame sleeps
    // once: `queueSend` hands the frame over and gives null (with send's warnings) when the
    // client refuses it; `written` runs on the connection's thread with true once the frame is
    // on the wire, false once it is given up (maybe after `finishSend` returned). `finishSend` waits as
    // `send` does and gives its result, with its log lines. A frame queued on the connection's own
    // thread counts as sent at once (waiting there would hold up the write), unless another thread
    // is to wait for it (`awaitedElsewhere`).
    std::shared_ptr<QueuedFrame> queueSend(const std::string& message, std::function<void(bool)> written,
                                           bool awaitedElsewhere = false);
    // True once `finishSend` would return without waiting.
    static bool sendSettled(const QueuedFrame& frame);
    // Until when `finishSend` waits for the frame to go out.
    static std::chrono::steady_clock::time_point sendGiveUpAt(const QueuedFrame& frame);
    bool finishSend(QueuedFrame& frame);
    bool sendBinary(const std::string& data);
    bool isConnected() const;
    // How many times the connection has opened: a connection is known by its number.
    std::uint64_t opens() const;

    // Returns once no earlier callback runs any more (unless called from within one), so the
    // owner of a callback may go right after removing it.
    void setMessageCallback(MessageCallback callback);
    void setErrorCallback(ErrorCallback callback);
    void setConnectionListener(ConnectionListener listener);
    void handleMessage(const std::string& message);
    void handleError(const std::string& reason);

    // Client certificate and key (both empty: none) and CA file (empty: system trust store)
    // for the next secure connection. The files are read here, as user files are (never
    // blocking, regular files of at most 4 MiB), and handed to TLS as text; one that cannot be
    // used makes every secure connect fail at once with the reason, naming the file, until the
    // options are set again.
    void setTlsOptions(const std::string& certFile, const std::string& keyFile, const std::string& caFile);
    // The same with the client certificate chain and key given as PEM text (both empty: none).
    void setTlsCredentials(const std::string& certPem, const std::string& keyPem, const std::string& caFile);
    // Why the TLS options last set cannot be used ("" when they can).
    std::string tlsProblem() const;
    void setUrl(const std::string& url);
    std::string url() const;
    // The library's reason for the latest failed attempt since `connect` began ("" when none),
    // such as a refused connection: what a failed `connect` tells its caller.
    std::string lastError() const;
    // Why the connection last closed, as the library says it ("" before any close): a frame over
    // the message limit closes it too, and that frame is lost.
    std::string lastCloseReason() const;

    static constexpr int kConnectWaitMs = 10000;

private:
    enum class EventKind { Message, Open, Close, Error };
    void onEvent(EventKind kind, const std::string& payload);
    // A text frame that did not go out: the connected flag and the log lines of a failed send.
    void sendFailed();
    void installEventHandler();
    void tellListener(bool connected);
    void wakeMonitor();

    std::string url_;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> opens_{0};
    std::atomic<bool> running_{false};
    std::unique_ptr<std::thread> monitorThread_;
    std::atomic<bool> monitorExited_{false};
    std::mutex monitorMutex_;  // with monitorWake_: the monitor's sleep and disconnect's wait for its end
    std::condition_variable monitorWake_;
    mutable std::mutex mutex_;
    std::condition_variable openSignal_;
    MessageCallback messageCallback_;
    std::condition_variable callbackDone_;
    int callbacksRunning_ = 0;  // message callbacks being run, guarded by mutex_
    std::thread::id callbackThread_;  // the thread that runs them
    ErrorCallback errorCallback_;
    std::string lastError_;
    std::string lastCloseReason_;
    std::uint64_t connectAborts_ = 0;  // abortConnect calls, guarded by mutex_
    ConnectionListener connectionListener_;
    std::unique_ptr<WebSocketClientImpl> impl_;
};

}  // namespace wek

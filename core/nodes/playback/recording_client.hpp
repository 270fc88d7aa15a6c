#pragma once

#include "core/nodes/log_entry.hpp"

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace wek::nodes {

// DEALER connection to the recording service: one request, then its reply, with failures
// handed back as made-up replies {"success": false, "message": ...}. Not thread-safe: the
// owner makes every call under its service lock.
class RecordingClient {
public:
    using LogFunction = std::function<void(executor::LogLevel, const std::string&, const nlohmann::json&)>;

    static constexpr int kLingerMs = 1000;
    static constexpr int kSendTimeoutMs = 5000;
    // The made-up reply's text when the caller's time ran out before the request.
    static constexpr const char* kNoTimeLeft = "no time left for the request";

    explicit RecordingClient(LogFunction log);
    ~RecordingClient();
    RecordingClient(const RecordingClient&) = delete;
    RecordingClient& operator=(const RecordingClient&) = delete;

    bool connected() const { return connected_; }
    // Makes the connection if there is none; false (logged) when the library refuses.
    bool connect(const std::string& endpoint);
    // Closing waits for unsent requests at most `linger` (never more than kLingerMs).
    void disconnect(std::chrono::milliseconds linger = std::chrono::milliseconds(kLingerMs));
    // Queues one request frame without waiting.
    bool send(const nlohmann::json& request);
    // Sends one request and returns its reply, or a made-up failure reply; waits for the reply at
    // most `timeout`. With no time left nothing is sent.
    nlohmann::json exchange(const nlohmann::json& request, std::chrono::milliseconds timeout);
    // Whether the latest exchange got a reply from the service (false for a made-up one).
    bool lastAnswered() const { return last_answered_; }
    // Whether the latest exchange's reply was made up here: nothing was sent, nothing came in
    // time, or what came was no JSON (the empty frame included).
    bool lastMadeUp() const { return last_made_up_; }

    static nlohmann::json failure(const std::string& message);

private:
    void openSocket();
    // A reply that came after its exchange gave up must never pass for the next one's.
    void dropStaleReplies();
    void replaceSocketAfterLostReply();

    LogFunction log_;
    std::string endpoint_;
    std::unique_ptr<zmq::context_t> context_;
    std::unique_ptr<zmq::socket_t> socket_;
    bool connected_ = false;
    bool last_answered_ = false;
    bool last_made_up_ = false;
};

}  // namespace wek::nodes

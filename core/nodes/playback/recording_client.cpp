/*
 * Runs a request and reply conversation over one ZeroMQ DEALER socket. connect builds the context
 * and the socket, and exchange then sends a request, waits up to a deadline and parses the answer.
 * A socket whose reply never came is replaced, so the next exchange starts with nothing
 * outstanding. Failures come back as JSON objects, while two flags tell an answer of the service
 * from one made here.
 */
#include "core/nodes/playback/recording_client.hpp"

#include <algorithm>
#include <cstdint>

#include "core/utils/dealer_request.hpp"
#include "core/utils/json_limits.hpp"

using executor::LogLevel;
using nlohmann::json;

namespace wek::nodes {

RecordingClient::RecordingClient(LogFunction log) : log_(std::move(log)) {}

RecordingClient::~RecordingClient() { disconnect(); }

json RecordingClient::failure(const std::string& message) { return json{{"success", false}, {"message", message}}; }

void RecordingClient::openSocket() {
    socket_ = std::make_unique<zmq::socket_t>(wek::utils::connectDealer(*context_, endpoint_, kLingerMs, kSendTimeoutMs));
}

bool RecordingClient::connect(const std::string& endpoint) {
    if (connected_) return true;
    try {
        // The socket goes before its context here and in disconnect: ending a context blocks until
        // its sockets are closed.
        socket_.reset();
        context_.reset();
        context_ = std::make_unique<zmq::context_t>(1, 1023);
        endpoint_ = endpoint;
        openSocket();
    } catch (const zmq::error_t& e) {
        log_(LogLevel::ERROR, "ZMQ connect failed", {{"error", e.what()}});
        socket_.reset();
        context_.reset();
        return false;
    }
    connected_ = true;
    return true;
}

void RecordingClient::disconnect(std::chrono::milliseconds linger) {
    connected_ = false;
    if (socket_) {
        try {
            // The clamp turns 5000 ms into 1000, and -1, which ZeroMQ takes as waiting forever,
            // into 0.
            socket_->set(zmq::sockopt::linger,
                         static_cast<int>(std::clamp<int64_t>(linger.count(), 0, kLingerMs)));
        } catch (const zmq::error_t&) {
            // Closing goes on with the linger set before.
        }
    }
    socket_.reset();
    // context_t's destructor retries the termination while it is interrupted.
    context_.reset();
}

void RecordingClient::dropStaleReplies() {
    int dropped = 0;
    zmq::message_t frame;
    try {
        while (socket_->recv(frame, zmq::recv_flags::dontwait)) {
            // Counts messages, not frames: a reply of three frames adds one, at its last frame.
            if (!frame.more()) ++dropped;
        }
    } catch (const zmq::error_t&) {
        // The send that follows reports the socket's trouble.
    }
    if (dropped > 0) log_(LogLevel::WARNING, "Discarded replies nobody waited for", {{"count", dropped}});
}

void RecordingClient::replaceSocketAfterLostReply() {
    // A new DEALER has a new identity: the service's late reply goes to the old one and is lost.
    try {
        // Linger 0 drops whatever is still unsent, so that closing does not hold up the caller
        // after a timeout.
        socket_->set(zmq::sockopt::linger, 0);
        socket_.reset();
        openSocket();
    } catch (const zmq::error_t& e) {
        log_(LogLevel::ERROR, "ZMQ connect failed", {{"error", e.what()}});
        // Without a socket the client counts as disconnected, so sends return false until connect
        // is called again.
        disconnect();
    }
}

bool RecordingClient::send(const json& request) {
    if (!connected_ || !socket_) return false;
    dropStaleReplies();
    // Invalid UTF-8 in a string is replaced; the default handler would throw here, outside the
    // try.
    const std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
    try {
        // An empty result means the message could not be queued at once, which counts as a failed
        // send.
        return socket_->send(zmq::buffer(text), zmq::send_flags::dontwait).has_value();
    } catch (const zmq::error_t& e) {
        log_(LogLevel::ERROR, "ZMQ send failed", {{"error", e.what()}});
        return false;
    }
}

json RecordingClient::exchange(const json& request, std::chrono::milliseconds timeout) {
    // Both flags start at the failure values, so each early return below leaves them right.
    last_answered_ = false;
    last_made_up_ = true;
    if (timeout.count() <= 0) return failure(kNoTimeLeft);
    if (!send(request)) return failure("send failed");
    std::string text;
    try {
        std::optional<std::string> body;
        if (wek::utils::waitForReply(*socket_, std::chrono::steady_clock::now() + timeout) ==
            wek::utils::ReplyWait::Ready) {
            body = wek::utils::takeReply(*socket_);
        }
        // Covers both a wait that ended without a reply and a takeReply that gave no body.
        if (!body) {
            replaceSocketAfterLostReply();
            return failure("recv timeout");
        }
        text = std::move(*body);
        // Set before parsing: a reply that is no valid JSON leaves lastAnswered and lastMadeUp
        // both true.
        last_answered_ = true;
    } catch (const zmq::error_t& e) {
        replaceSocketAfterLostReply();
        return failure(e.what());
    }
    // The reply comes from outside: parsed with the system's nesting bound.
    json reply;
    try {
        reply = wek::utils::parseJsonLimited(text);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    last_made_up_ = false;
    return reply;
}

}  // namespace wek::nodes

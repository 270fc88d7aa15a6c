/*
 * Request plumbing for a client of a ZeroMQ ROUTER service. A caller connects with connectDealer,
 * sends on its own, sleeps in waitForReply and then collects the message with takeReply, which
 * never blocks. The functions keep no state between calls; everything lives in the socket passed
 * in.
 */
#include "core/utils/dealer_request.hpp"

#include <cerrno>
#include <vector>

namespace wek::utils {

zmq::socket_t connectDealer(zmq::context_t& context, const std::string& endpoint, int lingerMs, int sendTimeoutMs,
                            const std::string& routingId) {
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, lingerMs);
    if (sendTimeoutMs >= 0) socket.set(zmq::sockopt::sndtimeo, sendTimeoutMs);
    // Has to come before connect, because ZeroMQ tells the peer the identity when the connection
    // is made.
    if (!routingId.empty()) socket.set(zmq::sockopt::routing_id, routingId);
    socket.connect(endpoint);
    return socket;
}

std::optional<std::string> takeReply(zmq::socket_t& socket) {
    zmq::message_t frame;
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) return std::nullopt;
    std::string body;
    // An empty first frame with more behind it is the delimiter: "" then "ok" gives "ok", while a
    // lone "ok" or a lone "" is the body itself.
    if (frame.size() != 0 || !frame.more()) {
        body = frame.to_string();
    } else if (socket.recv(frame, zmq::recv_flags::dontwait)) {
        body = frame.to_string();
    } else {
        return body;
    }
    // The frames of a message arrive together: the rest waits already.
    while (frame.more() && socket.recv(frame, zmq::recv_flags::dontwait)) {
    }
    return body;
}

ReplyWait waitForReply(zmq::socket_t& socket, std::chrono::steady_clock::time_point deadline,
                       std::initializer_list<int> wakeFds) {
    std::vector<zmq::pollitem_t> items{{socket.handle(), 0, ZMQ_POLLIN, 0}};
    for (const int fd : wakeFds) {
        if (fd >= 0) items.push_back({nullptr, fd, ZMQ_POLLIN, 0});
    }
    for (;;) {
        // Worked out anew on each pass, so a wait cut short by a signal resumes with the remainder
        // only. The cast drops fractions: 0.4 ms left becomes 0, which polls once without
        // sleeping.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return ReplyWait::Deadline;
        try {
            if (zmq::poll(items.data(), items.size(), left) == 0) return ReplyWait::Deadline;
            // The socket is looked at before the wake descriptors, so a reply that arrives
            // together with a stop is still reported as Ready.
            if (items[0].revents & ZMQ_POLLIN) return ReplyWait::Ready;
            for (std::size_t i = 1; i < items.size(); ++i) {
                if (items[i].revents & ZMQ_POLLIN) return ReplyWait::Woken;
            }
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

}  // namespace wek::utils

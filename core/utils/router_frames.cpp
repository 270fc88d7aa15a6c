/*
 * Reads and writes whole multipart ZeroMQ messages, one per call, with the routing id as the first
 * frame.
 */
#include "core/utils/router_frames.hpp"

namespace wek::utils {

bool receiveRouterFrames(zmq::socket_t& socket, RouterFrames& out) {
    out.frames.clear();
    for (;;) {
        zmq::message_t frame;
        // Only the first frame can be missing here, as ZeroMQ delivers a multipart message whole
        // or not at all.
        if (!socket.recv(frame, zmq::recv_flags::dontwait)) break;
        // Asked before the move below, which empties frame.
        const bool more = frame.more();
        out.frames.push_back(std::move(frame));
        if (!more) break;
    }
    return !out.frames.empty();
}

bool sendRouterFrames(zmq::socket_t& socket, const std::string& routingId, bool delimited, zmq::message_t body,
                      zmq::send_flags last) {
    const zmq::send_flags more = last | zmq::send_flags::sndmore;
    if (!socket.send(zmq::buffer(routingId), more)) return false;
    // Once the routing frame is taken the others go into the same queue.
    if (delimited) (void)socket.send(zmq::message_t(), more);
    (void)socket.send(std::move(body), last);
    return true;
}

}  // namespace wek::utils

#pragma once

#include <zmq.hpp>

#include <string>
#include <vector>

namespace wek::utils {

// One message as a ROUTER socket receives it: the routing id, then the body, with an empty
// delimiter before it from a REQ (or a DEALER that sends one) and none from a plain DEALER.
struct RouterFrames {
    std::vector<zmq::message_t> frames;

    // A routing id and a body; anything shorter is no request and is dropped.
    bool complete() const { return frames.size() >= 2; }
    // An empty frame between the routing id and the body (the reply mirrors it for a REQ).
    bool delimited() const { return frames.size() >= 3 && frames[1].size() == 0; }
    // Only when complete().
    const zmq::message_t& routingId() const { return frames[0]; }
    const zmq::message_t& body() const { return delimited() ? frames[2] : frames[1]; }
};

// Reads the frames of one message without waiting; false when none was waiting.
bool receiveRouterFrames(zmq::socket_t& socket, RouterFrames& out);

// Sends routing id, the empty delimiter when asked, and the body; `last` gives the flags of the
// body's frame (those before it add sndmore to them). False when the socket would have had to
// wait for the first frame (only with dontwait); throws zmq::error_t on other failures.
bool sendRouterFrames(zmq::socket_t& socket, const std::string& routingId, bool delimited, zmq::message_t body,
                      zmq::send_flags last = zmq::send_flags::none);

}  // namespace wek::utils

#pragma once

#include <zmq.hpp>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>

namespace wek::utils {

// A DEALER socket connected to endpoint that lingers lingerMs at close; a send that cannot be
// queued fails after sendTimeoutMs (-1: it waits, which a dontwait send never does). An empty
// routingId leaves the identity to ZeroMQ.
zmq::socket_t connectDealer(zmq::context_t& context, const std::string& endpoint, int lingerMs,
                            int sendTimeoutMs = -1, const std::string& routingId = {});

// The body of the next whole message waiting on a DEALER (after an empty delimiter frame, as a
// ROUTER service puts one first for a REQ): empty when none waits, "" for a message without a body.
std::optional<std::string> takeReply(zmq::socket_t& socket);

enum class ReplyWait { Ready, Woken, Deadline };

// Waits until a message waits on socket (Ready), one of wakeFds is readable (Woken: a stop, a
// peer seen gone) or the deadline passes; a signal does not cut the wait short.
ReplyWait waitForReply(zmq::socket_t& socket, std::chrono::steady_clock::time_point deadline,
                       std::initializer_list<int> wakeFds = {});

}  // namespace wek::utils

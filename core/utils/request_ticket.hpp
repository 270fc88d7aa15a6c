#pragma once

#include <atomic>

namespace wek::utils {

// A request's one answer: whoever claims it first (the request's own reply, or a stop's
// answer to a request it could not wait for) sends it; every later attempt is dropped.
class RequestTicket {
public:
    bool claim() { return !answered_.exchange(true, std::memory_order_acq_rel); }
    bool answered() const { return answered_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> answered_{false};
};

}  // namespace wek::utils

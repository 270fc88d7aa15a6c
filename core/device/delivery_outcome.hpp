#pragma once

namespace wek::device {

// Whether the record that a subscriber callback has just forwarded was taken by its client's
// socket. The forwarding callback (the server's) reports it on its own thread and the caller
// that fans a payload out reads it right after the call, so the callback's type stays as it
// is. A callback that reports nothing counts as taken.
class DeliveryOutcome {
public:
    static void expect() { refused() = false; }
    static void report(bool taken) { refused() = !taken; }
    static bool taken() { return !refused(); }

private:
    static bool& refused() {
        thread_local bool value = false;
        return value;
    }
};

}  // namespace wek::device

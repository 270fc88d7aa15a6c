#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace wek {

// Holds a subscription's pushes until its subscribe reply has gone out, so that a client
// always hears of its subscription id before the first push: a feature may push at once (the
// initial motor positions, the sign-in status, the first state) from inside the subscribe.
class PushGate {
public:
    // Pushes held at most while the gate is shut; later ones are dropped and counted.
    static constexpr std::size_t kMaxHeld = 64;

    enum class Hold { Held, Dropped, Open };

    // True once every held push has gone out: a push may then be sent straight away.
    bool isOpen() const { return open_.load(std::memory_order_acquire); }
    // Holds send while the gate is shut; Open (nothing held) when it is open by now.
    Hold hold(std::function<void()> send);
    // The held pushes go out in order on this thread, and every later one at once.
    void open();

private:
    std::mutex mutex_;
    std::atomic<bool> open_{false};
    std::deque<std::function<void()>> held_;
    std::uint64_t dropped_ = 0;
};

}  // namespace wek

/*
 * Runs a callback on a worker thread that the first request starts and later requests reuse.
 * Requests set a single flag, so several made while the callback is busy lead to one further run.
 * Cancelling and stopping raise a generation counter, and the function handed to the callback
 * compares it with the value taken when that run began. One mutex guards the flags and the
 * counter.
 */
#include "core/device/streaming/stream_restorer.hpp"

#include <exception>
#include <utility>

#include "core/utils/logger.hpp"

namespace wek::device::stubs::kadrel::features {

namespace logger = wek::utils::logger;

StreamRestorer::StreamRestorer(Work work) : work_(std::move(work)) {}

StreamRestorer::~StreamRestorer() { stop(); }

void StreamRestorer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++generation_;
    }
    wake_.notify_all();
    // Joined outside the lock, because run needs mutex_ to see stopping_ and return.
    if (thread_.joinable()) thread_.join();
}

void StreamRestorer::schedule() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    pending_ = true;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception& e) {
            pending_ = false;
            logger::error("StreamFeature: no thread to put the streams back after a reconnection: {}", e.what());
        }
        return;
    }
    wake_.notify_all();
}

void StreamRestorer::cancel() {
    std::lock_guard lock(mutex_);
    pending_ = false;
    ++generation_;
}

void StreamRestorer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        if (stopping_) return;
        pending_ = false;
        const std::uint64_t generation = generation_;
        // Unlocked during the work: cancelled locks mutex_ itself, and schedule and cancel must
        // get through meanwhile.
        lock.unlock();
        const auto cancelled = [this, generation] {
            std::lock_guard guard(mutex_);
            return stopping_ || generation_ != generation;
        };
        try {
            work_(cancelled);
        } catch (const std::exception& e) {
            logger::error("StreamFeature: putting the streams back after a reconnection failed: {}", e.what());
        } catch (...) {
            logger::error("StreamFeature: putting the streams back after a reconnection failed");
        }
        lock.lock();
    }
}

}  // namespace wek::device::stubs::kadrel::features

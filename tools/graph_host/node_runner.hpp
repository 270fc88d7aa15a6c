#pragma once

#include "core/nodes/packet.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace wek::graph {

// The inbox and worker thread of one node: every call into the node (packets and lifecycle
// tasks) runs on this one thread, in arrival order, so calls to one node never overlap and a
// slow node only delays itself. Packets are bounded by `capacity`; when full the oldest queued
// packet is dropped and counted. Tasks are never dropped.
class NodeRunner {
public:
    using PacketPtr = std::shared_ptr<const Packet>;
    // True when the packet was handed to the node (onData was called), false when it was passed over.
    using PacketHandler = std::function<bool(const Packet&)>;
    // Called outside the queue lock when a drop happens, with the total dropped so far.
    using DropHandler = std::function<void(uint64_t totalDropped)>;

    NodeRunner(std::size_t capacity, PacketHandler onPacket, DropHandler onDrop);
    ~NodeRunner();
    NodeRunner(const NodeRunner&) = delete;
    NodeRunner& operator=(const NodeRunner&) = delete;

    void startWorker();
    // Queues a packet; false (and counted as dropped) once the runner is closed.
    bool post(PacketPtr packet);
    // Queues a task behind the packets already queued; the future is ready once it ran (or
    // at once, with false, when the runner is closed). The task's own errors are its business.
    std::future<bool> call(std::function<void()> task);
    // Stops taking work; queued packets are discarded (counted as dropped), queued tasks are
    // answered false. The running item completes.
    void close();
    // Waits for the worker to end; false when it is still inside a node call at the deadline.
    bool join(std::chrono::steady_clock::time_point deadline);
    // Lets a worker that never came back run on unjoined (the process is about to exit).
    void abandon();

    // The packet being handed to onData on the calling thread, if this is a worker thread
    // inside onData; lets a node that forwards its input travel without a copy.
    static const PacketPtr& currentPacket();

    uint64_t received() const { return received_; }
    // Packets handed to the node's onData.
    uint64_t processed() const { return processed_; }
    uint64_t dropped() const { return dropped_; }
    std::size_t queued() const;

private:
    struct Item {
        PacketPtr packet;  // null for a task
        std::function<void()> task;
        // Only a task has one: a packet costs no shared state of its own.
        std::optional<std::promise<bool>> done;
    };
    void workerLoop();

    const std::size_t capacity_;
    PacketHandler on_packet_;
    DropHandler on_drop_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Item> items_;
    std::size_t queued_packets_ = 0;
    bool closed_ = false;
    bool waiting_ = false;
    std::thread worker_;
    std::mutex finished_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> processed_{0};
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace wek::graph

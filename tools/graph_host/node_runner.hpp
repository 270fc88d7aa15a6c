#pragma once

#include "tools/graph_host/shared_packet.hpp"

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

namespace wek::graph {

class WorkerPool;

// The inbox of one node. Every call into the node (packets and lifecycle tasks) runs on a
// worker of the pipeline's pool, one at a time and in arrival order: a runner with work is
// handed to one worker, which keeps it until its inbox is empty or it passes it on, so calls
// to one node never overlap and a slow node only delays itself. A worker that has just run a
// packet carries on into an idle node its emissions went to (the packet is in that node's
// inbox already, so nothing overtakes it), handing what is left of this node to another worker.
// Packets are bounded by `capacity`; when full the oldest queued packet is dropped and
// counted. Tasks are never dropped.
class NodeRunner {
public:
    using PacketPtr = SharedPacket;
    // True when the packet was handed to the node (onData was called), false when it was passed over.
    using PacketHandler = std::function<bool(const Packet&)>;
    // Called outside the queue lock when a drop happens, with the total dropped so far and
    // whether this one found no memory to be queued (else the inbox was full or closed).
    using DropHandler = std::function<void(uint64_t totalDropped, bool noMemory)>;

    // The pool must outlive every call it makes into this runner; a runner holds it.
    NodeRunner(std::size_t capacity, std::shared_ptr<WorkerPool> pool, PacketHandler onPacket, DropHandler onDrop);
    ~NodeRunner();
    NodeRunner(const NodeRunner&) = delete;
    NodeRunner& operator=(const NodeRunner&) = delete;

    // Queues a packet; false (and counted as dropped) once the runner is closed, or when there
    // is no memory to queue it (counted in unqueued too).
    bool post(PacketPtr packet);
    // Queues a task behind the packets already queued; the future is ready once it ran (or
    // at once, with false, when the runner is closed). The task's own errors are its business.
    std::future<bool> call(std::function<void()> task);
    // Stops taking work; queued packets are discarded (counted as dropped), queued tasks are
    // answered false. The running item completes.
    void close();
    // After close: waits until no call into the node runs; false when one still does at the deadline.
    bool join(std::chrono::steady_clock::time_point deadline);

    // For the pool's worker that holds this runner: runs the next item, and names the runner
    // the worker goes on with (this one, an idle node it has just handed a packet, or none).
    NodeRunner* runNext();

    // The packet being handed to onData on the calling thread, if this is a worker thread
    // inside onData; lets a node that forwards its input travel without a copy.
    static const PacketPtr& currentPacket();

    uint64_t received() const { return received_; }
    // Packets handed to the node's onData.
    uint64_t processed() const { return processed_; }
    uint64_t dropped() const { return dropped_; }
    // The part of dropped that found no memory to be queued.
    uint64_t unqueued() const { return unqueued_; }
    std::size_t queued() const;

private:
    struct Item {
        PacketPtr packet;  // null for a task
        std::function<void()> task;
        // Only a task has one: a packet costs no shared state of its own.
        std::optional<std::promise<bool>> done;
    };
    // This runner has just got work and no worker: the calling worker takes it next when it is
    // running a packet and has no next node yet, else the pool hands it to an idle worker.
    void dispatch();

    const std::size_t capacity_;
    const std::shared_ptr<WorkerPool> pool_;
    PacketHandler on_packet_;
    DropHandler on_drop_;
    mutable std::mutex mutex_;
    std::deque<Item> items_;
    std::size_t queued_packets_ = 0;
    bool closed_ = false;
    bool held_ = false;     // a worker has this runner (or the pool has it queued for one)
    bool running_ = false;  // inside an item now
    std::condition_variable idle_;  // running_ went false
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> processed_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> unqueued_{0};
};

}  // namespace wek::graph

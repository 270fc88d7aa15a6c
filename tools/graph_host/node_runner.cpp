/*
 * Queues packets and tasks for one node and has pool workers run them one at a time, in order.
 * post() and call() add items under mutex_; whichever finds held_ false sets it and dispatches the
 * node, so two workers never run it at once. runNext() runs a single item, then keeps the hold
 * while items remain or gives it up. close() discards what is queued and refuses more, and join()
 * waits for the item still running.
 */
#include "tools/graph_host/node_runner.hpp"

#include "tools/graph_host/worker_pool.hpp"

#include <new>
#include <utility>

namespace wek::graph {

namespace {
// Set only around on_packet_, so currentPacket() is empty during tasks.
thread_local NodeRunner::PacketPtr tlsCurrentPacket;
// While a worker runs a packet: where it notes the idle node it goes on with, once one of the
// packet's emissions has given that node work. Null on every other thread and during tasks.
thread_local NodeRunner** tlsNext = nullptr;
}  // namespace

const NodeRunner::PacketPtr& NodeRunner::currentPacket() { return tlsCurrentPacket; }

NodeRunner::NodeRunner(std::size_t capacity, std::shared_ptr<WorkerPool> pool, PacketHandler onPacket,
                       DropHandler onDrop)
    : capacity_(capacity == 0 ? 1 : capacity),
      pool_(std::move(pool)),
      on_packet_(std::move(onPacket)),
      on_drop_(std::move(onDrop)) {}

NodeRunner::~NodeRunner() { close(); }

bool NodeRunner::post(PacketPtr packet) {
    ++received_;
    uint64_t droppedNow = 0;
    bool accepted = true;
    bool noMemory = false;
    bool dispatchNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            accepted = false;
            droppedNow = ++dropped_;
        } else {
            // Only packets count towards capacity, and the oldest one makes room; tasks are
            // stepped over. With capacity 2 and P1, task, P2 queued, posting P3 leaves task, P2,
            // P3 and still returns true.
            if (queued_packets_ >= capacity_) {
                for (auto it = items_.begin(); it != items_.end(); ++it) {
                    if (it->packet) {
                        items_.erase(it);
                        --queued_packets_;
                        droppedNow = ++dropped_;
                        break;
                    }
                }
            }
            try {
                items_.push_back(Item{std::move(packet), {}, {}});
                ++queued_packets_;
                dispatchNow = !held_;
                held_ = true;
            } catch (const std::bad_alloc&) {
                // No room to queue it: a drop like any other, and the node goes on.
                accepted = false;
                noMemory = true;
                droppedNow = ++dropped_;
                ++unqueued_;
            }
        }
    }
    // Outside the lock: the pool takes its own.
    if (dispatchNow) dispatch();
    // Passes the running total of drops, not the number lost in this call.
    if (droppedNow && on_drop_) on_drop_(droppedNow, noMemory);
    return accepted;
}

std::future<bool> NodeRunner::call(std::function<void()> task) {
    Item item{nullptr, std::move(task), std::promise<bool>()};
    auto future = item.done->get_future();
    bool dispatchNow = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            item.done->set_value(false);
        } else {
            items_.push_back(std::move(item));
            dispatchNow = !held_;
            held_ = true;
        }
    }
    if (dispatchNow) dispatch();
    return future;
}

void NodeRunner::dispatch() {
    // The first idle node a packet wakes stays with this worker; if it wakes B and then C, B is
    // noted here and C goes to the pool.
    if (tlsNext != nullptr && *tlsNext == nullptr) {
        *tlsNext = this;
        return;
    }
    pool_->submit(this);
}

void NodeRunner::close() {
    std::deque<Item> discarded;
    uint64_t droppedNow = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        discarded.swap(items_);
        if (queued_packets_) droppedNow = (dropped_ += queued_packets_);
        queued_packets_ = 0;
    }
    for (auto& item : discarded) {
        // Callers waiting on a discarded task get false instead of blocking.
        if (!item.packet) item.done->set_value(false);
    }
    if (droppedNow && on_drop_) on_drop_(droppedNow, false);
}

bool NodeRunner::join(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Looks only at the running item, not the queue; false means it was still running at the
    // deadline.
    return idle_.wait_until(lock, deadline, [this] { return !running_; });
}

std::size_t NodeRunner::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_packets_;
}

NodeRunner* NodeRunner::runNext() {
    Item item;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.empty()) {
            // Cleared under the same lock as the empty check, so a concurrent post() either is
            // seen here or dispatches the node itself.
            held_ = false;
            return nullptr;
        }
        item = std::move(items_.front());
        items_.pop_front();
        if (item.packet) --queued_packets_;
        running_ = true;
    }
    NodeRunner* next = nullptr;
    // Handlers guard node calls themselves; this only keeps the worker alive.
    if (item.packet) {
        tlsCurrentPacket = std::move(item.packet);
        tlsNext = &next;
        bool handed = true;
        try {
            handed = on_packet_(*tlsCurrentPacket);
        } catch (...) {
        }
        // Must be cleared before returning, as it points at a local variable.
        tlsNext = nullptr;
        tlsCurrentPacket.reset();
        // A handler that throws leaves this true, so its packet still counts as processed.
        if (handed) ++processed_;
    } else {
        try {
            item.task();
        } catch (...) {
        }
    }
    bool more = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        more = !items_.empty();
        if (!more) held_ = false;
    }
    idle_.notify_all();
    // True means the task ran, even if it threw.
    if (item.done) item.done->set_value(true);
    if (next == nullptr) return more ? this : nullptr;
    // The rest of this node goes to another worker; this one carries its packet on.
    if (more) pool_->submit(this);
    return next;
}

}  // namespace wek::graph

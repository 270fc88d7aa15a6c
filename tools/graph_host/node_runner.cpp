#include "tools/graph_host/node_runner.hpp"

#include "tools/graph_host/alt_signal_stack.hpp"

#include <utility>

namespace wek::graph {

namespace {
thread_local NodeRunner::PacketPtr tlsCurrentPacket;
}

const NodeRunner::PacketPtr& NodeRunner::currentPacket() { return tlsCurrentPacket; }

NodeRunner::NodeRunner(std::size_t capacity, PacketHandler onPacket, DropHandler onDrop)
    : capacity_(capacity == 0 ? 1 : capacity), on_packet_(std::move(onPacket)), on_drop_(std::move(onDrop)) {}

NodeRunner::~NodeRunner() {
    close();
    if (worker_.joinable()) worker_.join();
}

void NodeRunner::startWorker() {
    if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
}

bool NodeRunner::post(PacketPtr packet) {
    ++received_;
    uint64_t droppedNow = 0;
    bool accepted = true;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) {
            accepted = false;
            droppedNow = ++dropped_;
        } else {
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
            items_.push_back(Item{std::move(packet), {}, {}});
            ++queued_packets_;
            // One wake-up per wait: later posts find the worker already woken.
            wake = waiting_;
            waiting_ = false;
        }
    }
    // Woken after the unlock, so the worker does not wake only to wait for this lock.
    if (wake) wake_.notify_one();
    if (droppedNow && on_drop_) on_drop_(droppedNow);
    return accepted;
}

std::future<bool> NodeRunner::call(std::function<void()> task) {
    Item item{nullptr, std::move(task), std::promise<bool>()};
    auto future = item.done->get_future();
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        item.done->set_value(false);
    } else {
        items_.push_back(std::move(item));
        if (waiting_) wake_.notify_one();
    }
    return future;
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
        wake_.notify_all();
    }
    for (auto& item : discarded) {
        if (!item.packet) item.done->set_value(false);
    }
    if (!worker_.joinable()) {
        std::lock_guard<std::mutex> lock(finished_mutex_);
        finished_ = true;
    }
    if (droppedNow && on_drop_) on_drop_(droppedNow);
}

bool NodeRunner::join(std::chrono::steady_clock::time_point deadline) {
    if (!worker_.joinable()) return true;
    {
        std::unique_lock<std::mutex> lock(finished_mutex_);
        if (!finished_cv_.wait_until(lock, deadline, [this] { return finished_; })) return false;
    }
    worker_.join();
    return true;
}

void NodeRunner::abandon() {
    if (worker_.joinable()) worker_.detach();
}

std::size_t NodeRunner::queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_packets_;
}

void NodeRunner::workerLoop() {
    // Node code runs here: a node that overflows this stack still gets its crash report.
    const AltSignalStack altStack;
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (items_.empty() && !closed_) {
                waiting_ = true;
                wake_.wait(lock);
            }
            waiting_ = false;
            if (items_.empty()) break;  // closed
            item = std::move(items_.front());
            items_.pop_front();
            if (item.packet) --queued_packets_;
        }
        // Handlers guard node calls themselves; this only keeps the worker alive.
        if (item.packet) {
            tlsCurrentPacket = std::move(item.packet);
            bool handed = true;
            try {
                handed = on_packet_(*tlsCurrentPacket);
            } catch (...) {
            }
            tlsCurrentPacket.reset();
            if (handed) ++processed_;
        } else {
            try {
                item.task();
            } catch (...) {
            }
            item.done->set_value(true);
        }
    }
    std::lock_guard<std::mutex> lock(finished_mutex_);
    finished_ = true;
    finished_cv_.notify_all();
}

}  // namespace wek::graph

#pragma once

#include "core/nodes/node.hpp"
#include "tools/graph_host/crash_report.hpp"
#include "tools/graph_host/node_runner.hpp"
#include "tools/graph_host/packet_pool.hpp"
#include "tools/graph_host/pipeline_config.hpp"
#include "tools/graph_host/plugin_module.hpp"
#include "tools/graph_host/worker_pool.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wek::graph {

struct NodeError {
    std::string nodeId;
    std::string error;
};

// The nodes of one pipeline, their inboxes and the pipes between them. A pool of as many worker
// threads as nodes makes all calls into them, one call at a time per node (NodeRunner); an
// emitted packet is copied once and shared by every destination's inbox. Node failures are
// caught, logged with the node id, and the pipeline carries on. A call into a node fails when
// the node throws or logs an ERROR on the calling thread during it; the node's "errors" counter
// counts each failed call, each packet it failed on and each ERROR it logs from threads of its
// own.
class Pipeline {
public:
    using Clock = std::chrono::steady_clock;
    // Receives every log record (node entries and the runner's own), on the logging thread.
    using RecordHandler = std::function<void(const nlohmann::json& record)>;
    // Makes a node given its produce and log callbacks.
    using NodeFactory = std::function<Node*(ProduceCallback produce, LogCallback log)>;
    using NodeDestroyer = std::function<void(Node*)>;

    struct Options {
        std::string pipelineId;
        int64_t timeBaseUs = 0;
        std::size_t queueCapacity = PipelineConfig::kDefaultInboxCapacity;  // per node unless it sets its own
        executor::LogLevel minLogLevel = executor::LogLevel::INFO;
        RecordHandler onRecord;
    };

    explicit Pipeline(Options options);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Loads each node's plug-in, creates the node with its "config" and wires the pipes. On a
    // failure (also a node that logs an ERROR while it is created) the nodes made so far are
    // destroyed and std::runtime_error names the node and the first error.
    void load(const PipelineConfig& config);
    // Adds a node made by `factory` (tests, benchmarks). Throws what the factory throws, or the
    // first ERROR the node logged on this thread while it was made (the node is destroyed).
    // `inboxCapacity` 0: the pipeline's queueCapacity.
    void addNode(const std::string& id, const std::string& plugin, const NodeFactory& factory,
                 NodeDestroyer destroyer, std::shared_ptr<PluginModule> module = nullptr,
                 std::size_t inboxCapacity = 0);
    void connect(const std::string& source, const std::string& destination);
    // Sets identities and the time base of every node and starts the workers. Nodes and pipes
    // are fixed from here on.
    void finalize();

    // Lifecycle over all nodes, by levels of the graph: the nodes of one level are called at
    // once, each call bounded by kCallBound and all by `deadline`; a call that has not begun
    // by its bound is never made. Start runs downstream levels first so that nothing is
    // emitted into a node that has not started; stop runs sources first, and each node stops
    // only after the packets already queued for it, so stopping loses nothing in flight.
    // A node gets onData and onSignal only between the return of its onStart and its onStop.
    // A start with errors calls no level upstream of the failure, stops the nodes it started
    // again and leaves the pipeline stopped.
    std::vector<NodeError> start(Clock::time_point deadline);
    std::vector<NodeError> stop(Clock::time_point deadline);
    // `target` empty: every node, sources first. Nodes that are not started are skipped and
    // listed in `skipped` (when given).
    std::vector<NodeError> signal(const std::string& name, const nlohmann::json& args,
                                  const std::optional<std::string>& target, Clock::time_point deadline,
                                  std::vector<std::string>* skipped = nullptr);

    // Longest wait for one node call.
    static constexpr std::chrono::milliseconds kCallBound{3000};
    // Stops if running, calls onShutdown, ends the workers and destroys the nodes. False when a
    // node did not come back in time: it is neither destroyed nor unloaded, and the caller
    // should end the process without running static destructors.
    bool shutdown(Clock::time_point deadline, std::vector<NodeError>& errors);

    // Hands a packet to a node as if it came along a pipe.
    bool deliver(const std::string& nodeId, const Packet& packet);

    bool hasNode(const std::string& id) const { return by_id_.count(id) != 0; }
    std::size_t nodeCount() const { return slots_.size(); }
    bool running() const { return running_; }
    // Whether some node is started now (one whose start ended after its time-out, say).
    bool anyStarted() const;
    bool allStarted() const;
    nlohmann::json nodeStats() const;
    uint64_t droppedPackets() const;

    // The node call running on this thread; async-signal-safe, for the crash handler.
    static CrashSite crashSite();

    // A record of the runner itself (source Host).
    void hostLog(executor::LogLevel level, const std::string& message,
                 const nlohmann::json& context = nlohmann::json::object(), const std::string& nodeId = "");

private:
    struct Slot;
    using Task = std::function<void(Node&)>;
    // What a lifecycle call does on the node's worker: false when it skips the node.
    using Step = std::function<bool(Slot&)>;

    void emit(Slot& from, const Packet& packet, const std::optional<std::string>& output);
    void route(Slot& from, const NodeRunner::PacketPtr& packet, const std::optional<std::string>& output);
    void nodeLog(Slot& slot, const executor::LogEntry& entry);
    // Whether this thread is inside the node's onStop, onShutdown or destroy.
    static bool isTeardownOf(const Slot& slot);
    void publish(const executor::LogEntry& entry, const std::string& nodeId, const std::string& plugin);
    // Runs `call` on the node's worker, catching and logging its failures; returns the
    // exception's text, else the first ERROR the node logged on this thread; empty on success.
    // With holdEmissions, what the node emits meanwhile is passed on only on success.
    std::string guarded(Slot& slot, const char* call, const Task& task, bool holdEmissions = false);
    // What undoes a step that completed after its waiter gave up on it.
    struct Undo {
        const char* call;  // the node call it makes
        std::string name;  // what the log calls it ("onStop", or the undoing signal)
        Step step;
    };
    // Runs `step` on every node of `levels`, level after level; the names of skipped nodes
    // go to `skipped`. With haltOnFailure no level after a failed one is called. A step still
    // running at its bound is reported failed and, with `undo`, undone once it ends (the
    // worker holds `undo`, which may outlive this call).
    void runInLevels(const std::vector<std::vector<Slot*>>& levels, const char* call, const Step& step,
                     Clock::time_point deadline, std::vector<NodeError>& errors,
                     std::vector<std::string>* skipped = nullptr, bool haltOnFailure = false,
                     std::shared_ptr<const Undo> undo = nullptr);
    void stop(Clock::time_point deadline, std::vector<NodeError>& errors);
    void destroyNode(Slot& slot);

    Options options_;
    // Held by every runner too: a runner left in a stuck node keeps its worker's pool.
    std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>();
    std::vector<std::unique_ptr<Slot>> slots_;
    std::map<std::string, Slot*> by_id_;
    std::vector<Slot*> order_;                 // sources first
    std::vector<std::vector<Slot*>> levels_;  // by distance from the sources
    std::atomic<bool> wired_{false};
    bool running_ = false;
    bool shut_down_ = false;
    // Address space kept back (never touched, so it costs no memory) and given up when a set-up
    // or the shutdown fails for want of memory, so that destroying the nodes, which log as they
    // go, finds some.
    static constexpr std::size_t kReserveBytes = std::size_t{8} << 20;
    std::unique_ptr<char[]> reserve_;
};

}  // namespace wek::graph

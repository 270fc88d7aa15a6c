#include "tools/graph_host/pipeline.hpp"

#include "core/nodes/filter_messages.hpp"
#include "core/nodes/packet_failures.hpp"
#include "core/utils/counted_report.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace wek::graph {

using executor::LogLevel;
using nlohmann::json;

namespace {

// The signal that undoes one that starts something; null for the others.
const char* undoingSignal(const std::string& name) {
    static const std::pair<const char*, const char*> kCounterparts[] = {
        {"RECORD_START", "RECORD_STOP"}, {"START", "STOP"}, {"PLAY", "PAUSE"}};
    for (const auto& [signal, counterpart] : kCounterparts) {
        if (name == signal) return counterpart;
    }
    return nullptr;
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A wait that has used up its deadline still gives a quick node a moment to answer.
Pipeline::Clock::time_point atLeastSoon(Pipeline::Clock::time_point deadline) {
    return std::max(deadline, Pipeline::Clock::now() + std::chrono::milliseconds(100));
}

// One lifecycle call handed to a node's worker. Whoever moves it out of Pending first decides:
// the worker runs it, or the waiter gives up on it and it never runs.
// A call still running when its waiter gives up is marked Late: when it ends, the worker
// undoes what it did (a late onStart stops the node again), as the waiter has reported it failed.
struct CallTicket {
    enum State : int { Pending, Running, Abandoned, Late, Done };
    std::atomic<int> state{Pending};
    std::string error;  // written by the worker before the future is set
    bool skipped = false;
};

// One call into a node (create, a lifecycle call, onData) on the thread that makes it: the first
// ERROR the node logs on this thread meanwhile fails the call.
struct CallWatch {
    CallWatch(const void* s, const char* c, bool hold = false) : slot(s), call(c), holdEmissions(hold) {}
    const void* slot;
    const char* call;
    bool holdEmissions;  // onData: what it emits goes on only if the packet did not fail
    std::string firstError;
    std::vector<std::pair<NodeRunner::PacketPtr, std::optional<std::string>>> held;
};
thread_local CallWatch* tlsWatch = nullptr;
// The emissions list of this thread's last onData, kept so the next one holds without allocating.
thread_local std::vector<std::pair<NodeRunner::PacketPtr, std::optional<std::string>>> tlsHeldSpare;

class WatchScope {
public:
    explicit WatchScope(CallWatch& watch) : outer_(tlsWatch) { tlsWatch = &watch; }
    ~WatchScope() { tlsWatch = outer_; }
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

private:
    CallWatch* outer_;
};

// "message: error" when the entry's context carries an "error" text.
std::string errorText(const executor::LogEntry& entry) {
    std::string text = entry.message.empty() ? std::string("error logged without a message") : entry.message;
    if (entry.context.is_object()) {
        const auto it = entry.context.find("error");
        if (it != entry.context.end() && it->is_string()) text.append(": ").append(it->get_ref<const std::string&>());
    }
    return text;
}

}  // namespace

struct Pipeline::Slot {
    std::string id;
    std::string plugin;
    std::string module_path;
    std::shared_ptr<PluginModule> module;
    Node* node = nullptr;
    NodeDestroyer destroyer;
    std::size_t capacity = 0;
    std::unique_ptr<NodeRunner> runner;
    std::vector<Slot*> outputs;
    PacketPool copies;  // what the node's emissions travel in
    std::atomic<uint64_t> emitted{0};
    std::atomic<uint64_t> undelivered{0};
    std::atomic<uint64_t> unpiped{0};  // the part of undelivered emitted where no pipe leaves
    std::atomic<uint64_t> errors{0};
    wek::CountedReport drop_report;  // "Queue full" at most once a second
    // Packets lost for want of memory (to copy one this node emits, or to queue one for it),
    // reported at most once a second.
    wek::CountedReport no_memory_report;
    std::atomic<uint64_t> not_started_drops{0};
    std::atomic<bool> started{false};  // written only by the node's worker; "info" reads it
    bool stuck = false;
    // What the node said during its stop, shutdown and destruction so far (cleared when it
    // starts); only those calls touch it, and they never overlap.
    std::set<std::string> teardown_said;
};

Pipeline::Pipeline(Options options) : options_(std::move(options)), reserve_(new char[kReserveBytes]) {}

Pipeline::~Pipeline() {
    if (!shut_down_) {
        std::vector<NodeError> errors;
        shutdown(Clock::now() + std::chrono::seconds(5), errors);
    }
    // Slots of nodes that never returned, kept to the end of the process: never destroyed,
    // and still reachable, so a leak checker tells them from memory that is lost.
    static std::mutex keptMutex;
    static auto* kept = new std::vector<std::unique_ptr<Slot>>();
    for (auto& slot : slots_) {
        if (slot->stuck) {
            // Its worker is still inside the node: leave everything it may touch in place (the
            // runner keeps the worker's pool).
            if (slot->module) slot->module->leakHandle();
            std::lock_guard<std::mutex> lock(keptMutex);
            kept->push_back(std::move(slot));
        }
    }
}

namespace {

// A relative module path resolves against the runner's working directory, which is the
// daemon's: name the path that was tried.
std::string describeModulePath(const std::string& path) {
    std::error_code ec;
    const std::string quoted = "'" + path + "'";
    if (path.empty() || std::filesystem::path(path).is_absolute()) return quoted;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? quoted : quoted + " (" + absolute.string() + ")";
}

}  // namespace

void Pipeline::load(const PipelineConfig& config) {
    try {
        for (const auto& spec : config.nodes) {
            std::shared_ptr<PluginModule> module;
            try {
                module = PluginModule::open(spec.modulePath);
            } catch (const std::exception& e) {
                throw std::runtime_error("Cannot load module " + describeModulePath(spec.modulePath) +
                                         " for node '" + spec.id + "': " + e.what());
            }
            const auto create = module->createFunction();
            const auto destroy = module->destroyFunction();
            const json nodeConfig = spec.config;
            try {
                addNode(
                    spec.id, module->name(),
                    [&](ProduceCallback produce, LogCallback log) {
                        return create(nodeConfig, std::move(produce), std::move(log));
                    },
                    [destroy](Node* node) { destroy(node); }, module, spec.inboxCapacity);
            } catch (const std::exception& e) {
                throw std::runtime_error("Node '" + spec.id + "' could not be created: " + e.what());
            } catch (...) {
                throw std::runtime_error("Node '" + spec.id + "' could not be created: unknown exception");
            }
        }
        for (const auto& pipe : config.pipes) connect(pipe.source, pipe.destination);
    } catch (...) {
        reserve_.reset();  // room to destroy what was made, when memory ran out making it
        for (auto it = slots_.rbegin(); it != slots_.rend(); ++it) destroyNode(**it);
        slots_.clear();
        by_id_.clear();
        throw;
    }
}

void Pipeline::addNode(const std::string& id, const std::string& plugin, const NodeFactory& factory,
                       NodeDestroyer destroyer, std::shared_ptr<PluginModule> module, std::size_t inboxCapacity) {
    if (wired_) throw std::logic_error("pipeline already finalized");
    if (by_id_.count(id)) throw std::invalid_argument("duplicate node id: " + id);
    auto slot = std::make_unique<Slot>();
    Slot* s = slot.get();
    s->id = id;
    s->plugin = plugin;
    s->module_path = module ? module->path() : std::string();
    s->module = std::move(module);
    s->destroyer = std::move(destroyer);
    s->capacity = inboxCapacity != 0 ? inboxCapacity : options_.queueCapacity;
    s->runner = std::make_unique<NodeRunner>(
        s->capacity, workers_,
        [this, s](const Packet& packet) {
            if (!s->started) {
                ++s->not_started_drops;
                return false;
            }
            // Each packet the node failed on counts once.
            if (!guarded(*s, "onData", [&packet](Node& n) { n.onData(packet); }, /*holdEmissions=*/true).empty()) {
                ++s->errors;
            }
            return true;
        },
        [this, s](uint64_t total, bool noMemory) {
            if (noMemory) {
                if (const auto since = s->no_memory_report.count()) {
                    hostLog(LogLevel::ERROR, "Packet dropped: no memory to queue it",
                            {{"dropped", total}, {"count", *since}}, s->id);
                }
                return;
            }
            // First drop at once, then at most one report per second per node.
            if (!s->drop_report.count()) return;
            hostLog(LogLevel::WARNING, "Queue full, dropping oldest packets",
                    {{"dropped", total}, {"capacity", s->capacity}}, s->id);
        });
    ProduceCallback produce = [this, s](const Packet& packet, std::optional<std::string> output) {
        emit(*s, packet, output);
    };
    LogCallback log = [this, s](const executor::LogEntry& entry) { nodeLog(*s, entry); };
    CallWatch watch{s, "create"};
    {
        WatchScope scope(watch);
        s->node = factory(std::move(produce), std::move(log));
    }
    if (!s->node) throw std::runtime_error("create returned no node");
    if (!watch.firstError.empty()) {
        // A node that logged an ERROR while it was made is not used.
        destroyNode(*s);
        throw std::runtime_error(watch.firstError);
    }
    by_id_[id] = s;
    slots_.push_back(std::move(slot));
}

void Pipeline::connect(const std::string& source, const std::string& destination) {
    if (wired_) throw std::logic_error("pipeline already finalized");
    Slot* from = by_id_.at(source);
    Slot* to = by_id_.at(destination);
    // Several pipes between one pair still deliver each packet once.
    if (std::find(from->outputs.begin(), from->outputs.end(), to) == from->outputs.end()) from->outputs.push_back(to);
}

void Pipeline::finalize() {
    if (wired_) return;
    PipelineConfig graph;
    for (const auto& slot : slots_) graph.nodes.push_back({slot->id, "", json::object()});
    for (const auto& slot : slots_) {
        for (const Slot* to : slot->outputs) graph.pipes.push_back({slot->id, to->id});
    }
    for (const auto index : topologicalOrder(graph)) order_.push_back(slots_[index].get());
    std::map<const Slot*, std::size_t> depth;
    for (Slot* slot : order_) {
        const std::size_t level = depth[slot];
        for (const Slot* to : slot->outputs) depth[to] = std::max(depth[to], level + 1);
        if (levels_.size() <= level) levels_.resize(level + 1);
        levels_[level].push_back(slot);
    }
    for (const auto& slot : slots_) {
        slot->node->setIdentities(options_.pipelineId, slot->id, slot->plugin, "");
        slot->node->setTimeBaseUs(options_.timeBaseUs);
    }
    try {
        workers_->start(slots_.size());
    } catch (const std::exception& e) {
        // Not wired: no node was started, and the shutdown destroys them on this thread.
        order_.clear();
        levels_.clear();
        throw std::runtime_error(std::string("Cannot start the pipeline's threads, one per node: ") + e.what());
    }
    wired_ = true;
}

void Pipeline::emit(Slot& from, const Packet& packet, const std::optional<std::string>& output) {
    if (!wired_) {
        ++from.undelivered;
        return;
    }
    ++from.emitted;
    if (from.outputs.empty()) {
        // No pipe leaves the node: the packet goes nowhere, by design, and is no loss.
        ++from.undelivered;
        ++from.unpiped;
        return;
    }
    try {
        // A node that forwards the packet it is handling passes it on without a copy.
        const NodeRunner::PacketPtr& current = NodeRunner::currentPacket();
        NodeRunner::PacketPtr shared = (current && current.get() == &packet) ? current : from.copies.copy(packet);
        CallWatch* watch = tlsWatch;
        if (watch && watch->slot == &from && watch->holdEmissions) {
            watch->held.emplace_back(std::move(shared), output);
            return;
        }
        route(from, shared, output);
    } catch (const std::exception& e) {
        // No memory for the copy, say: this packet is lost, counted, and the node goes on.
        ++from.undelivered;
        if (const auto since = from.no_memory_report.count()) {
            hostLog(LogLevel::ERROR, "Packet could not be delivered", {{"error", e.what()}, {"count", *since}}, from.id);
        }
    }
}

void Pipeline::route(Slot& from, const NodeRunner::PacketPtr& packet, const std::optional<std::string>& output) {
    bool routed = false;
    for (Slot* to : from.outputs) {
        // A named output addresses the pipe to the node of that name.
        if (output && *output != to->id) continue;
        to->runner->post(packet);
        routed = true;
    }
    if (!routed) {
        if (++from.undelivered == 1) {
            hostLog(LogLevel::WARNING, "Packet for an unknown output dropped", {{"output", *output}}, from.id);
        }
    }
}

namespace {

// A DEBUG entry for a failed packet whose ERROR the node's once-a-second limit held back.
bool heldBackFailure(const executor::LogEntry& entry) {
    if (entry.level >= LogLevel::ERROR || !entry.context.is_object()) return false;
    const auto it = entry.context.find(wek::nodes::kPacketFailedKey);
    return it != entry.context.end() && *it == true;
}

}  // namespace

void Pipeline::nodeLog(Slot& slot, const executor::LogEntry& entry) {
    // Every packet a node failed on counts once, whether or not the log was told.
    if (entry.level >= LogLevel::ERROR || heldBackFailure(entry)) {
        CallWatch* watch = tlsWatch;
        if (watch && watch->slot == &slot) {
            // The filter nodes announce at start that their bank will come from the first block.
            const bool normalPath =
                std::string_view(watch->call) == "onStart" && entry.message == wek::nodes::kChannelsFromFirstBlock;
            if (!normalPath && watch->firstError.empty()) watch->firstError = errorText(entry);
        } else {
            ++slot.errors;  // from a thread of the node's own, outside any call
        }
    }
    if (entry.level <= LogLevel::INFO && isTeardownOf(slot) && !slot.teardown_said.insert(entry.message).second) {
        // A node's shutdown stops it again and its destructor shuts it down again, each saying
        // so: the same words once more are no new event, and go to DEBUG.
        if (LogLevel::DEBUG < options_.minLogLevel) return;
        executor::LogEntry repeated = entry;
        repeated.level = LogLevel::DEBUG;
        publish(repeated, slot.id, slot.plugin);
        return;
    }
    if (entry.level < options_.minLogLevel) return;
    publish(entry, slot.id, slot.plugin);
}

bool Pipeline::isTeardownOf(const Slot& slot) {
    const CallWatch* watch = tlsWatch;
    if (!watch || watch->slot != &slot) return false;
    const std::string_view call = watch->call;
    return call == "onStop" || call == "onShutdown" || call == "destroy";
}

CrashSite Pipeline::crashSite() {
    const CallWatch* watch = tlsWatch;
    if (!watch) return {};
    return {static_cast<const Slot*>(watch->slot)->id.c_str(), watch->call};
}

void Pipeline::hostLog(LogLevel level, const std::string& message, const json& context, const std::string& nodeId) {
    if (level < options_.minLogLevel) return;
    try {
        executor::LogEntry entry(options_.pipelineId, nodeId, "graph_host", "", level, executor::LogSource::Host,
                                 message);
        entry.context = context.is_null() ? json::object() : context;
        entry.timestamp = (nowUs() - options_.timeBaseUs) / 1000;
        publish(entry, nodeId, "graph_host");
    } catch (...) {
        // No memory to say it: what it reports is counted where it happened.
    }
}

void Pipeline::publish(const executor::LogEntry& entry, const std::string& nodeId, const std::string& plugin) {
    if (!options_.onRecord) return;
    try {
        json record = {{"pipelineId", options_.pipelineId},
                       {"nodeId", nodeId},
                       {"plugin", plugin},
                       {"level", static_cast<int32_t>(entry.level)},
                       {"levelName", executor::logLevelName(entry.level)},
                       {"source", static_cast<int32_t>(entry.source)},
                       // Bounded here too: a plug-in need not log through Node::log.
                       {"message", executor::boundedLogText(entry.message)},
                       {"context", executor::boundedLogContext(entry.context)},
                       {"timestamp", entry.timestamp},
                       {"wallTimeMs", nowMs()}};
        options_.onRecord(record);
    } catch (...) {
        // Logging never takes a node down.
    }
}

std::string Pipeline::guarded(Slot& slot, const char* call, const Task& task, bool holdEmissions) {
    CallWatch watch{&slot, call, holdEmissions};
    if (holdEmissions) watch.held.swap(tlsHeldSpare);
    std::string thrown;
    {
        WatchScope scope(watch);
        try {
            task(*slot.node);
        } catch (const std::exception& e) {
            try {
                thrown = e.what();
                if (thrown.empty()) thrown = "exception without a message";
            } catch (...) {
                thrown = "no memory";  // for the text; the call still failed
            }
        } catch (...) {
            thrown = "unknown exception";
        }
    }
    if (!thrown.empty()) {
        try {
            hostLog(LogLevel::ERROR, "Node call failed", {{"call", call}, {"error", thrown}}, slot.id);
        } catch (...) {
            // No memory to say so: the failure still counts.
        }
    }
    // An exception speaks for itself; otherwise the first ERROR the node logged meanwhile.
    const std::string error = thrown.empty() ? watch.firstError : thrown;
    if (error.empty()) {
        for (const auto& [packet, output] : watch.held) route(slot, packet, output);
    } else {
        // What a node emitted for a packet it failed on is not passed on as if processed.
        slot.undelivered += watch.held.size();
    }
    if (holdEmissions) {
        watch.held.clear();
        tlsHeldSpare.swap(watch.held);
    }
    return error;
}

void Pipeline::runInLevels(const std::vector<std::vector<Slot*>>& levels, const char* call, const Step& step,
                           Clock::time_point deadline, std::vector<NodeError>& errors,
                           std::vector<std::string>* skipped, bool haltOnFailure,
                           std::shared_ptr<const Undo> undo) {
    struct Made {
        Slot* slot;
        std::shared_ptr<CallTicket> ticket;
        std::future<bool> done;
    };
    for (const auto& level : levels) {
        if (haltOnFailure && !errors.empty()) return;
        std::vector<Made> made;
        for (Slot* slot : level) {
            if (Clock::now() >= deadline) {
                // Answering in time comes first; this call is never made.
                errors.push_back({slot->id, std::string(call) + " not made: no time left before the reply"});
                ++slot->errors;
                continue;
            }
            auto ticket = std::make_shared<CallTicket>();
            auto done = slot->runner->call([this, slot, call, step, undo, ticket] {
                int expected = CallTicket::Pending;
                if (!ticket->state.compare_exchange_strong(expected, CallTicket::Running)) return;
                bool ran = true;
                const std::string error = guarded(*slot, call, [&](Node&) { ran = step(*slot); });
                ticket->error = error;
                ticket->skipped = !ran;
                expected = CallTicket::Running;
                if (ticket->state.compare_exchange_strong(expected, CallTicket::Done)) return;
                // Too late: the waiter has reported this call as failed.
                if (!undo) {
                    hostLog(LogLevel::WARNING, "Node call completed after its time-out; not undone",
                            {{"call", call}, {"error", error}}, slot->id);
                    return;
                }
                hostLog(LogLevel::WARNING, "Node call completed after its time-out; undone",
                        {{"call", call}, {"error", error}, {"undo", undo->name}}, slot->id);
                guarded(*slot, undo->call, [&](Node&) { undo->step(*slot); });
            });
            made.push_back({slot, std::move(ticket), std::move(done)});
        }
        for (Made& m : made) {
            const auto bound = std::min(deadline, Clock::now() + kCallBound);
            if (m.done.wait_until(atLeastSoon(bound)) != std::future_status::ready) {
                int expected = CallTicket::Pending;
                const bool neverBegun = m.ticket->state.compare_exchange_strong(expected, CallTicket::Abandoned);
                if (!neverBegun && expected == CallTicket::Running) {
                    // Still inside the node: marked late, so the worker undoes it when it ends.
                    m.ticket->state.compare_exchange_strong(expected, CallTicket::Late);
                }
                if (!neverBegun && expected == CallTicket::Done) {
                    // It ended just now, in time after all: its outcome stands.
                    m.done.wait();
                    if (m.done.get() && !m.ticket->error.empty()) {
                        errors.push_back({m.slot->id, m.ticket->error});
                        ++m.slot->errors;
                    } else if (m.ticket->skipped && skipped) {
                        skipped->push_back(m.slot->id);
                    }
                    continue;
                }
                std::string text = std::string(call) + (neverBegun ? " not made: the node is still busy"
                                                                   : " did not complete in time");
                // A late signal is undone when it can be; otherwise the reply says what is known.
                if (!neverBegun && std::string_view(call) == "onSignal") {
                    text += undo ? "; undone when it completes" : "; its outcome is unknown";
                }
                hostLog(LogLevel::ERROR, "Node call timed out", {{"call", call}, {"error", text}}, m.slot->id);
                errors.push_back({m.slot->id, text});
                ++m.slot->errors;
            } else if (!m.done.get()) {
                errors.push_back({m.slot->id, "node is no longer running"});
                ++m.slot->errors;
            } else if (!m.ticket->error.empty()) {
                errors.push_back({m.slot->id, m.ticket->error});
                ++m.slot->errors;
            } else if (m.ticket->skipped && skipped) {
                skipped->push_back(m.slot->id);
            }
        }
    }
}

std::vector<NodeError> Pipeline::start(Clock::time_point deadline) {
    finalize();
    std::vector<NodeError> errors;
    const std::vector<std::vector<Slot*>> downstreamFirst(levels_.rbegin(), levels_.rend());
    // A start that ends after its time-out was reported failed: the node is stopped again.
    static const auto stopAgain = std::make_shared<const Undo>(Undo{"onStop", "onStop", [](Slot& slot) {
        if (!slot.started) return false;
        slot.started = false;
        slot.node->onStop();
        return true;
    }});
    runInLevels(downstreamFirst, "onStart", [](Slot& slot) {
        if (slot.started) return false;
        slot.teardown_said.clear();
        slot.node->onStart();
        slot.started = true;
        return true;
    }, deadline, errors, nullptr, /*haltOnFailure=*/true, stopAgain);
    if (!errors.empty()) {
        // Whatever did start is stopped again: a failed start leaves nothing running.
        std::vector<NodeError> ignored;
        stop(atLeastSoon(deadline), ignored);
        return errors;
    }
    running_ = true;
    return errors;
}

std::vector<NodeError> Pipeline::stop(Clock::time_point deadline) {
    std::vector<NodeError> errors;
    stop(deadline, errors);
    return errors;
}

void Pipeline::stop(Clock::time_point deadline, std::vector<NodeError>& errors) {
    finalize();
    runInLevels(levels_, "onStop", [](Slot& slot) {
        if (!slot.started) return false;
        slot.started = false;  // no packet or signal reaches it from here on
        slot.node->onStop();
        return true;
    }, deadline, errors);
    running_ = false;
}

std::vector<NodeError> Pipeline::signal(const std::string& name, const json& args,
                                        const std::optional<std::string>& target, Clock::time_point deadline,
                                        std::vector<std::string>* skipped) {
    finalize();
    std::vector<NodeError> errors;
    const auto levels = target ? std::vector<std::vector<Slot*>>{{by_id_.at(*target)}} : levels_;
    // A signal that starts something and completes after its time-out is undone by its
    // counterpart, so that its failure reply stays true.
    std::shared_ptr<const Undo> undo;
    if (const char* counterpart = undoingSignal(name)) {
        const std::string inverse = counterpart;
        undo = std::make_shared<const Undo>(Undo{"onSignal", inverse, [inverse](Slot& slot) {
            if (!slot.started) return false;
            slot.node->onSignal(inverse, json::object());
            return true;
        }});
    }
    runInLevels(levels, "onSignal", [name, args](Slot& slot) {
        if (!slot.started) return false;
        slot.node->onSignal(name, args);
        return true;
    }, deadline, errors, skipped, false, undo);
    return errors;
}

bool Pipeline::shutdown(Clock::time_point deadline, std::vector<NodeError>& errors) {
    if (shut_down_) return true;
    shut_down_ = true;
    reserve_.reset();
    bool clean = true;
    if (wired_) {
        try {
            stop(deadline, errors);  // the nodes that are still started
            runInLevels(levels_, "onShutdown", [](Slot& slot) {
                slot.node->onShutdown();
                return true;
            }, deadline, errors);
        } catch (const std::exception& e) {
            // No memory to hand every node its calls, say: the rest still ends the workers, and
            // each node's destructor stops and shuts it down itself.
            hostLog(LogLevel::ERROR, "Shutdown calls not all made", {{"error", e.what()}});
        }
    }
    for (auto& slot : slots_) slot->runner->close();
    std::size_t stuck = 0;
    for (auto& slot : slots_) {
        if (!slot->runner->join(atLeastSoon(deadline))) {
            slot->stuck = true;
            ++stuck;
            clean = false;
            try {
                errors.push_back({slot->id, "node did not return in time; left undestroyed"});
            } catch (...) {
                // The log line below still tells it.
            }
            hostLog(LogLevel::ERROR, "Node did not return in time; left undestroyed", json::object(), slot->id);
        }
    }
    // Each stuck node holds one worker; every other worker ends now.
    if (workers_->close(atLeastSoon(deadline), stuck) > stuck) {
        // A worker that is in no node call and still did not end: nothing it may touch goes.
        clean = false;
        for (auto& slot : slots_) slot->stuck = true;
        hostLog(LogLevel::ERROR, "Worker did not end in time; nodes left undestroyed");
    }
    // Sources first, so no node emits into one already gone (a pipeline never wired has no
    // order, and no node of it ever started).
    if (!order_.empty()) {
        for (Slot* slot : order_) {
            if (!slot->stuck) destroyNode(*slot);
        }
    } else {
        for (auto& slot : slots_) {
            if (!slot->stuck) destroyNode(*slot);
        }
    }
    if (!clean) {
        // Code of a stuck node still runs inside its library: keep every library mapped.
        for (auto& slot : slots_) {
            if (slot->module) slot->module->leakHandle();
        }
    }
    for (auto& slot : slots_) {
        if (!slot->stuck) slot->module.reset();
    }
    return clean;
}

void Pipeline::destroyNode(Slot& slot) {
    if (!slot.node) return;
    Node* node = slot.node;
    slot.node = nullptr;
    CallWatch watch{&slot, "destroy"};
    try {
        WatchScope scope(watch);
        slot.destroyer(node);
        if (!watch.firstError.empty()) ++slot.errors;
    } catch (const std::exception& e) {
        ++slot.errors;
        hostLog(LogLevel::ERROR, "Node call failed", {{"call", "destroy"}, {"error", e.what()}}, slot.id);
    } catch (...) {
        ++slot.errors;
        hostLog(LogLevel::ERROR, "Node call failed", {{"call", "destroy"}, {"error", "unknown exception"}}, slot.id);
    }
}

bool Pipeline::deliver(const std::string& nodeId, const Packet& packet) {
    const auto it = by_id_.find(nodeId);
    if (it == by_id_.end()) return false;
    return it->second->runner->post(SharedPacket::make(packet));
}

json Pipeline::nodeStats() const {
    json nodes = json::array();
    for (const auto& slot : slots_) {
        nodes.push_back({{"id", slot->id},
                         {"plugin", slot->plugin},
                         {"modulePath", slot->module_path},
                         {"received", slot->runner->received()},
                         {"processed", slot->runner->processed()},
                         {"queued", slot->runner->queued()},
                         {"inboxCapacity", slot->capacity},
                         {"dropped", slot->runner->dropped()},
                         {"emitted", slot->emitted.load()},
                         {"undelivered", slot->undelivered.load()},
                         {"droppedNotStarted", slot->not_started_drops.load()},
                         {"errors", slot->errors.load()},
                         {"started", slot->started.load()}});
    }
    return nodes;
}

bool Pipeline::anyStarted() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const auto& slot) { return slot->started.load(); });
}

bool Pipeline::allStarted() const {
    return std::all_of(slots_.begin(), slots_.end(), [](const auto& slot) { return slot->started.load(); });
}

uint64_t Pipeline::droppedPackets() const {
    uint64_t total = 0;
    // What was lost; not what a last node emits with nowhere to go. "unpiped" is read first:
    // it is counted after "undelivered", so the difference never goes below 0.
    for (const auto& slot : slots_) {
        const uint64_t unpiped = slot->unpiped.load();
        total += slot->runner->dropped() + (slot->undelivered.load() - unpiped);
    }
    return total;
}

}  // namespace wek::graph

/*
 * Runs a script against one plug-in node: each line is parsed, checked by scriptFault and then
 * executed as a call on the node or a wait. What the node produces or logs comes back through
 * callbacks, possibly on other threads, which raise counters under progress_mutex_, write a JSON
 * line through emitLine and wake a waiting command. The plug-in library must stay open as long as
 * the node exists, so the node is destroyed before the library is closed. Where both mutexes are
 * held, progress_mutex_ is taken first and out_mutex_ second.
 */
#include "tools/node_harness/node_harness.hpp"

#include "core/nodes/packet_json.hpp"
#include "tools/node_harness/script_check.hpp"
#include "core/utils/json_limits.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wek::tools {

using nlohmann::json;

NodeHarness::NodeHarness(std::ostream& out) : out_(out) {}

// Cleans up when run stopped at a bad line and left a node. The order matters: destroy_ and the
// node's code are in the library, and closeModule does nothing while node_ is set.
NodeHarness::~NodeHarness() {
    destroyNode();
    closeModule();
}

// Called from the script's thread and from whatever threads the node calls back on. The replace
// handler turns invalid UTF-8 in a plug-in's text into a replacement character, where the default
// handler would throw.
void NodeHarness::emitLine(const json& line) {
    // One write per line: a plug-in printing from another thread cannot land inside it.
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
    std::lock_guard<std::mutex> lock(out_mutex_);
    out_ << text << std::flush;
}

// Keeps two counts: lineNumber covers every line, index only the commands executed. With a # line
// first and create second, create has line number 2 and index 0.
bool NodeHarness::run(std::istream& script) {
    std::string line;
    std::size_t lineNumber = 0;
    std::size_t index = 0;
    while (std::getline(script, line)) {
        ++lineNumber;
        // The \r makes a blank line with a Windows line ending count as blank.
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const json command = wek::utils::parseJsonLimitedOrDiscarded(line);
        const std::string fault = scriptFault(command, line);
        if (!fault.empty()) {
            // The command may be discarded, no object or without "cmd"; the tests run in this
            // order because indexing a const object by an absent key is undefined.
            const bool named = command.is_object() && command.contains("cmd") && command["cmd"].is_string();
            emitLine({{"event", "error"},
                      {"line", lineNumber},
                      {"index", index},
                      {"cmd", named ? command["cmd"] : json(nullptr)},
                      {"error", "line " + std::to_string(lineNumber) + ": " + fault}});
            return false;
        }
        execute(command, index++);
    }
    // A script that ends without destroy still gets the node destroyed before "done", so packets
    // and logs emitted during destruction are in the totals. The step's index is one past the last
    // command's.
    if (node_) {
        emitLine({{"event", "step"}, {"index", index}, {"cmd", "destroy"}, {"implicit", true}});
        destroyNode();
    }
    // Node threads may still be calling back, so the totals are read under the lock. emitLine
    // takes out_mutex_ inside it; the callbacks release progress_mutex_ before they write, so the
    // two cannot deadlock.
    std::lock_guard<std::mutex> lock(progress_mutex_);
    emitLine({{"event", "done"}, {"packets", packets_}, {"logs", logs_}});
    return true;
}

// The "step" line goes out before the command acts, so output the command causes follows it. An
// exception caught here is reported and the script goes on with its next line.
void NodeHarness::execute(const json& command, std::size_t index) {
    const std::string cmd = command["cmd"].get<std::string>();
    emitLine({{"event", "step"}, {"index", index}, {"cmd", cmd}});
    auto reportError = [&](const std::string& what) {
        emitLine({{"event", "error"}, {"index", index}, {"cmd", cmd}, {"error", what}});
    };
    auto needNode = [&]() {
        if (!node_) throw std::logic_error("no node: run create first");
        return node_;
    };
    try {
        if (cmd == "create") {
            create(command);
        } else if (cmd == "start") {
            needNode()->onStart();
        } else if (cmd == "stop") {
            needNode()->onStop();
        } else if (cmd == "shutdown") {
            needNode()->onShutdown();
        } else if (cmd == "destroy") {
            destroyNode();
        } else if (cmd == "destroyNull") {
            // destroy_ stays set after the node is destroyed, so destroyNull also works after
            // destroy, until the next create closes the module.
            if (!destroy_) throw std::logic_error("no module: run create first");
            destroy_(nullptr);
        } else if (cmd == "data") {
            const Packet packet = nodes::packetFromJson(command.at("packet"));
            const auto count = command.value("count", 1);
            Node* node = needNode();
            // A throw ends the remaining calls and gives one error event, unlike parallel, where
            // each thread goes on with its next call.
            for (int i = 0; i < count; ++i) node->onData(packet);
        } else if (cmd == "signal") {
            needNode()->onSignal(command.at("name").get<std::string>(), command.value("args", json::object()));
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(command.at("ms").get<int64_t>()));
        } else if (cmd == "parallel") {
            const Packet packet = nodes::packetFromJson(command.at("packet"));
            const auto threads = std::max(1, command.value("threads", 2));
            const auto count = std::max(0, command.value("count", 1));
            Node* node = needNode();
            std::vector<std::thread> pool;
            // Holds the threads back until all are started, so that their calls overlap instead of
            // the first thread finishing before the last begins.
            std::atomic<bool> go{false};
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&] {
                    while (!go) std::this_thread::yield();
                    for (int i = 0; i < count; ++i) {
                        // An exception that leaves a thread's function ends the process, so it is
                        // caught here and not by the outer handler. If the second of 5 calls
                        // throws a std::exception, the other four still run.
                        try {
                            node->onData(packet);
                        } catch (const std::exception& e) {
                            reportError(e.what());
                        }
                    }
                });
            }
            go = true;
            for (auto& t : pool) t.join();
        } else if (cmd == "wait" || cmd == "waitLog") {
            const auto timeout = std::chrono::milliseconds(command.value("timeoutMs", 10000));
            std::unique_lock<std::mutex> lock(progress_mutex_);
            bool ok;
            if (cmd == "wait") {
                const auto wanted = command.at("packets").get<uint64_t>();
                // packets_ counts from the start of the script and create does not reset it: after
                // 3 packets, a wait for 3 returns at once and a wait for 2 more must ask for 5.
                ok = progress_.wait_for(lock, timeout, [&] { return packets_ >= wanted; });
                emitLine({{"event", "wait"}, {"index", index}, {"ok", ok}, {"packets", packets_}});
            } else {
                const auto wanted = command.at("message").get<std::string>();
                const auto times = command.value("count", std::ptrdiff_t{1});
                ok = progress_.wait_for(lock, timeout, [&] {
                    // Matches the whole message exactly, over everything logged since the script
                    // began, so an entry that came before the wait counts too.
                    return std::count(messages_.begin(), messages_.end(), wanted) >= times;
                });
                emitLine({{"event", "wait"}, {"index", index}, {"ok", ok}, {"message", wanted}});
            }
            // A time-out does not stop the script; it only makes waitsMet false at the end.
            if (!ok) ++waits_missed_;
        }
    } catch (const std::exception& e) {
        reportError(e.what());
    } catch (...) {
        reportError("unknown exception");
    }
}

void NodeHarness::create(const json& command) {
    if (node_) throw std::logic_error("a node already exists");
    const std::string module = command.at("module").get<std::string>();
    // Drops the library of an earlier node or of a failed create. node_ is null here, so the call
    // does not return early.
    closeModule();
    dlerror();
    // RTLD_NOW makes an unresolved function fail here, as a load error, instead of at its first
    // call in the middle of a script.
    handle_ = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot load module: ") + dlerror());
    create_ = reinterpret_cast<NodeCreateFunction>(dlsym(handle_, kNodeCreateSymbol));
    destroy_ = reinterpret_cast<NodeDestroyFunction>(dlsym(handle_, kNodeDestroySymbol));
    if (!create_ || !destroy_) throw std::runtime_error("module lacks create or destroy");

    throw_on_produce_ = command.value("throwOnProduce", false);
    ProduceCallback produce;
    if (command.value("produceCallback", true)) {
        produce = [this](const Packet& packet, std::optional<std::string> output) {
            // Thrown before anything is counted or written, so a refused packet neither satisfies
            // a wait nor appears in the output.
            if (throw_on_produce_) throw std::runtime_error("produce failed");
            json line = {{"event", "packet"},
                         {"output", output ? json(*output) : json(nullptr)},
                         {"packet", nodes::packetToJson(packet)}};
            {
                std::lock_guard<std::mutex> lock(progress_mutex_);
                // The first packet gets seq 0 and leaves packets_ at 1. The line is written after
                // the lock is released, so with several threads lines can appear out of order; seq
                // gives the order of counting.
                line["seq"] = packets_++;
            }
            emitLine(line);
            progress_.notify_all();
        };
    }
    LogCallback log;
    if (command.value("logCallback", true)) {
        log = [this](const executor::LogEntry& entry) {
            json line = {{"event", "log"},
                         {"level", static_cast<int32_t>(entry.level)},
                         {"levelName", executor::logLevelName(entry.level)},
                         {"source", static_cast<int32_t>(entry.source)},
                         {"message", entry.message},
                         {"context", entry.context},
                         {"identities", {entry.identity1, entry.identity2, entry.identity3, entry.identity4}},
                         {"timestamp", entry.timestamp}};
            {
                std::lock_guard<std::mutex> lock(progress_mutex_);
                ++logs_;
                messages_.push_back(entry.message);
            }
            emitLine(line);
            progress_.notify_all();
        };
    }
    // Both callbacks capture this harness, so it must outlive the node. They may run before
    // create_ returns, while node_ is still null, and therefore do not use it.
    node_ = create_(command.value("config", json::object()), std::move(produce), std::move(log));
    if (!node_) throw std::runtime_error("create returned no node");
    // The node exists by now: a throw from here on is reported, but the node stays and a further
    // create is refused until destroy.
    if (command.contains("identities")) {
        const auto ids = command["identities"].get<std::vector<std::string>>();
        if (ids.size() != 4) throw std::invalid_argument("identities: four strings expected");
        node_->setIdentities(ids[0], ids[1], ids[2], ids[3]);
    }
    if (command.contains("timeBaseUs")) node_->setTimeBaseUs(command["timeBaseUs"].get<int64_t>());
}

void NodeHarness::destroyNode() {
    if (node_ && destroy_) {
        Node* node = node_;
        // Cleared before the call, so a destroy_ that throws is not called again for the same
        // node. Without a node the function does nothing.
        node_ = nullptr;
        destroy_(node);
    }
}

void NodeHarness::closeModule() {
    if (node_) return;
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    create_ = nullptr;
    destroy_ = nullptr;
}

}  // namespace wek::tools

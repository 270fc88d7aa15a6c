#pragma once

#include "core/nodes/node.hpp"
#include "core/nodes/packet_failures.hpp"
#include "core/nodes/pythonhost/python_callbacks.hpp"
#include "core/nodes/pythonhost/error_report.hpp"
#include "core/nodes/pythonhost/python_context_manager.hpp"

#include <nanobind/nanobind.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace wek::python {

// A node whose behaviour is a Python class (default "UDFNode") loaded from a script and run
// in the process's one interpreter. Every diagnostic is a line on standard output; failures
// also go to the node's log as ERRORs (the host fails the call during which one is logged).
class PythonNodeWrapper : public Node, public CallbackTarget {
public:
    PythonNodeWrapper();
    ~PythonNodeWrapper() override;

    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Reads the configuration, loads the script and instantiates its class. Loading failures
    // leave the node without an instance; wrong-typed settings throw.
    void init(const nlohmann::json& config, ProduceCallback produce, LogCallback log);

    // For the callables offered to the script.
    const ProduceCallback& produceCallback() const override { return produce_callback_; }
    void say(const std::string& text) const override;
    const std::string& nodeId() const { return node_id_; }
    // The "node" of its log records' contexts: the id the runner gave the node (set before
    // onStart), or the node's own "node_N" before that (during create).
    const std::string& contextNodeId() const override { return identity2_.empty() ? node_id_ : identity2_; }
    // Prints `line` followed by the failure's text, and logs `sentence` as an ERROR whose
    // context holds the node id, "Type: message" as "error", the type and the last frames.
    void reportFailure(const std::string& line, const std::string& sentence, const ErrorReport& failure,
                       nlohmann::json context = nlohmann::json::object()) override;
    // Logs an ERROR (never throws) and counts it.
    void logError(const std::string& message, const nlohmann::json& context) override;
    void logRecord(executor::LogLevel level, const std::string& message, const nlohmann::json& context) override {
        log(level, message, context);
    }
    // A failure of one packet: the console line every time, the ERROR at most once a second per
    // sentence, with "failedPackets" (since the last ERROR) and "totalFailedPackets".
    void reportPacketFailure(const std::string& sentence, nlohmann::json context);
    // What the once-a-second ERRORs have not told yet, a WARNING at the stop.
    void flushPacketFailures();

    // Whether the script's class was instantiated; ERRORs the node reported so far.
    bool hasInstance() const;
    uint64_t errorsReported() const { return errors_reported_.load(); }

private:
    struct ScriptSettings {
        std::string path;
        std::string className;
        std::string venvPath;
    };
    ScriptSettings settingsFromConfig();
    void loadScript(const ScriptSettings& settings, const nlohmann::json& pyConfig);
    // Instantiates the script's class from its freshly loaded module; the GIL is held.
    void instantiateClass(const nanobind::object& module, const std::string& className,
                          const nlohmann::json& pyConfig);
    void callMethod(const char* name);
    // Runs on_start once for packets that arrive before the node has started, whichever
    // thread brings the first; the others wait for it. The GIL is held. Its failure, if any.
    std::optional<ErrorReport> autoStart();
    void startOrStop(bool start);

    nanobind::object py_node_;
    bool started_ = false;  // guarded by the GIL
    // An auto-start under way (written under both the GIL and auto_start_mutex_, so a waiter
    // that has let go of the GIL can read it under the mutex).
    bool auto_starting_ = false;
    std::mutex auto_start_mutex_;
    std::condition_variable auto_start_done_;
    std::string node_id_;
    std::unique_ptr<PythonContextManager> context_manager_;
    bool gate_on_start_ = false;
    std::atomic<bool> gate_open_{false};
    std::shared_ptr<NodeLink> link_;
    std::atomic<uint64_t> errors_reported_{0};
    wek::nodes::PacketFailures packet_failures_;
};

}  // namespace wek::python

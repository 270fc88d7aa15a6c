/*
 * Runs a script's Python class as a node: init picks the script, loads it and creates the
 * instance, and the node's events then become calls to on_start, on_data, on_signal and on_stop.
 * Python work happens inside a Gil scope, where errors are turned into ErrorReports; most are
 * logged only after that scope has ended. The GIL also guards `py_node_` and `started_`. A packet
 * that arrives before the start triggers on_start itself, and an optional gate drops packets
 * outside START and STOP. Shutdown stops the script first and then undoes its environment.
 */
#include "core/nodes/pythonhost/python_node_wrapper.hpp"
#include "core/nodes/pythonhost/console.hpp"

#include "core/nodes/pythonhost/gil.hpp"
#include "core/nodes/pythonhost/module_set_aside.hpp"
#include "core/nodes/pythonhost/packet_to_python.hpp"
#include "core/nodes/pythonhost/python_runtime.hpp"
#include "core/nodes/pythonhost/script_discovery.hpp"

#include <nanobind/stl/string.h>

#include <iostream>
#include <mutex>
#include <optional>

namespace nb = nanobind;
using nlohmann::json;

namespace wek::python {
namespace {

// Used for a log line only: null counts as 0, {"a": 1, "b": 2} as 2, and a plain value such as 7
// as 1.
std::size_t jsonSize(const json& value) {
    if (value.is_null()) return 0;
    if (value.is_object() || value.is_array()) return value.size();
    return 1;
}

}  // namespace

PythonNodeWrapper::PythonNodeWrapper() {
    // Shared by all nodes in the process. The atomic increment gives nodes built on different
    // threads distinct ids, starting with "node_1".
    static std::atomic<int32_t> node_counter{0};
    consoleLine("[PythonNodeWrapper] Constructed");
    node_id_ = "node_" + std::to_string(++node_counter);
    context_manager_ = std::make_unique<PythonContextManager>(
        node_id_, [this](const std::string& message, const json& context) { logError(message, context); });
    // Shared with the script's functions, which may outlive this node; the destructor clears the
    // pointer inside.
    link_ = std::make_shared<NodeLink>(NodeLink{this, node_id_});
}

// `text` brings its own closing bracket: "] Shutdown called" prints as "[PythonNodeWrapper-node_1]
// Shutdown called".
void PythonNodeWrapper::say(const std::string& text) const {
    // One write per line, so lines from several threads do not interleave.
    const std::string line = "[PythonNodeWrapper-" + node_id_ + text;
    consoleLine(line, reportsTrouble(line));
}

void PythonNodeWrapper::logError(const std::string& message, const json& context) {
    // Counted before logging, so an error counts even when the host's log throws.
    ++errors_reported_;
    try {
        log(executor::LogLevel::ERROR, message, context);
    } catch (...) {
        // The console line stands; a failing host log must not end the node's operation.
    }
}

void PythonNodeWrapper::reportFailure(const std::string& line, const std::string& sentence,
                                      const ErrorReport& failure, json context) {
    say(line + failure.text);
    json full = failure.context(contextNodeId());
    // The caller's entries are merged last and replace report entries with the same key.
    full.update(context);
    logError(sentence, full);
}

void PythonNodeWrapper::reportPacketFailure(const std::string& sentence, json context) {
    // Counts every failed packet, including those for which no separate ERROR is logged.
    ++errors_reported_;
    try {
        // Qualified because this method's own name hides the free function.
        wek::nodes::reportPacketFailure(*this, packet_failures_, sentence, std::move(context));
    } catch (...) {
        // The console line stands; a failing host log must not end the node's operation.
    }
}

void PythonNodeWrapper::flushPacketFailures() {
    try {
        wek::nodes::flushPacketFailures(*this, packet_failures_, {{"node", contextNodeId()}});
    } catch (...) {
        // A failing host log must not end the stop.
    }
}

bool PythonNodeWrapper::hasInstance() const {
    // `py_node_` is assigned and reset under the GIL, so it is read under it too.
    Gil gil;
    return py_node_.is_valid();
}

PythonNodeWrapper::~PythonNodeWrapper() {
    consoleLine("[PythonNodeWrapper] Destructed");
    try {
        // Runs before the GIL is taken below, because deactivating the context locks
        // python_global_mutex first and the GIL second.
        onShutdown();
    } catch (const std::exception& e) {
        reportFailure("] Error during destruction: ", "Error during destruction", describeError(e));
    } catch (...) {
        say("] Error during destruction: unknown exception");
    }
    // References are released under the GIL whatever happened above.
    Gil gil;
    // The script's functions run under the GIL and check this pointer at the start of each call,
    // so calls that begin after this find no node.
    link_->node = nullptr;
    try {
        // The context manager's destructor takes only the GIL and not python_global_mutex, so this
        // keeps the lock order.
        context_manager_.reset();
    } catch (...) {
        say("] Error during destruction: context could not be released");
    }
    py_node_.reset();
}

// A configured py_file_path wins over discovery, and only then are node_class_name and venv_path
// read from the configuration here. With just {"py_file_path": "a.py"} the result is a.py, class
// UDFNode and no environment. A null entry counts as absent.
PythonNodeWrapper::ScriptSettings PythonNodeWrapper::settingsFromConfig() {
    ScriptSettings s;
    if (config_.is_object() && config_.contains("py_file_path") && !config_["py_file_path"].is_null()) {
        s.path = config_["py_file_path"].get<std::string>();
        say("] DEBUG: Found py_file_path in config: " + s.path);
        // The contains check comes first because operator[] would insert a null entry for a
        // missing key.
        if (config_.contains("node_class_name") && !config_["node_class_name"].is_null()) {
            s.className = config_["node_class_name"].get<std::string>();
            say("] DEBUG: Using node_class_name from config: " + s.className);
        } else {
            s.className = "UDFNode";
            say("] DEBUG: No node_class_name in config, defaulting to: UDFNode");
        }
        if (config_.contains("venv_path") && !config_["venv_path"].is_null()) {
            s.venvPath = config_["venv_path"].get<std::string>();
            say("] DEBUG: Found venv_path in config: " + s.venvPath);
        }
        return s;
    }
    const DiscoveredScript found = discoverScript(config_, [this](const std::string& text) { say(text); });
    // Only a warning: it does not raise the error count, and loading goes on with the path that
    // discovery returned. Logged directly, so an exception from the host's log leaves init.
    if (!found.packaged) {
        log(executor::LogLevel::WARNING, "No packaged script found",
            {{"node", contextNodeId()}, {"searched", found.searched}, {"py_file_path", found.path}});
    }
    return {found.path, found.className, found.venvPath};
}

void PythonNodeWrapper::init(const json& config, ProduceCallback produce, LogCallback log) {
    say("] init() begin");
    say("] DEBUG: Full config received: " + config.dump());
    // The interpreter must exist before anything below takes the GIL.
    ensure_python_vm_initialized();
    Node::init(config, std::move(produce), std::move(log));

    // Outside the try block below, so a setting of the wrong type throws out of init, while a
    // script that fails to load is only reported.
    const ScriptSettings settings = settingsFromConfig();
    say("] Final configuration: py_file_path=" + settings.path + ", node_class_name=" + settings.className +
        ", venv_path=" + (settings.venvPath.empty() ? std::string("(empty, using system Python)") : settings.venvPath));
    // A missing key means false; a value that is not a boolean throws.
    gate_on_start_ = config_.value("gate_on_start", false);
    say(std::string("] gate_on_start=") + (gate_on_start_ ? "true (data flows only between START and STOP)"
                                                          : "false (data flows whenever the pipeline runs)"));
    // A missing py_config becomes an empty object, but an explicit null is passed on as null.
    json pyConfig = json::object();
    if (config_.is_object() && config_.contains("py_config")) pyConfig = config_["py_config"];

    std::optional<ErrorReport> failure;
    try {
        loadScript(settings, pyConfig);
    } catch (const std::exception& e) {
        failure = describeError(e);
    }
    // Reported after the handler has ended, when the exception object is already gone. init then
    // returns normally, and later packets are reported as dropped.
    if (failure) {
        reportFailure("] Error initializing Python file: ", "Error initializing Python file", *failure,
                      {{"py_file_path", settings.path}, {"node_class_name", settings.className}});
    }
    say("] init() end");
}

// The environment operations take python_global_mutex and then the GIL themselves, so they
// run before this thread takes the GIL: nothing waits for the mutex while holding the GIL.
void PythonNodeWrapper::loadScript(const ScriptSettings& settings, const json& pyConfig) {
    if (settings.venvPath.empty()) {
        say("] No venv specified, using system Python");
    } else {
        say("] Setting up isolated context for venv: " + settings.venvPath);
        // A failed activation is reported but does not stop the load.
        try {
            context_manager_->activate_context(settings.venvPath);
        } catch (const std::exception& e) {
            reportFailure("] ERROR activating venv; falling back to system Python: ",
                          "Error activating venv; falling back to system Python", describeError(e),
                          {{"venv_path", settings.venvPath}});
        }
    }
    // The node id makes the name unique, for example "dynamic_module_node_3".
    const std::string moduleName = "dynamic_module_" + node_id_;
    say("] DEBUG: Loading Python module: " + settings.path + " as module: " + moduleName);
    // The class is instantiated while the other environments' modules are still set aside:
    // for the user, the node's creation is one step, its __init__ included.
    auto instantiate = [&](const nb::object& module) { instantiateClass(module, settings.className, pyConfig); };
    // Asks the manager rather than the settings, so a failed activation takes the global branch.
    if (context_manager_->is_active()) {
        say("] DEBUG: Using isolated context to load module");
        // Returned without the GIL held: let go of under it (the class keeps what it needs).
        PyObject* loaded =
            context_manager_->load_module_in_context(settings.path, moduleName, instantiate).release().ptr();
        Gil gil;
        Py_XDECREF(loaded);
    } else {
        say("] DEBUG: Using global context to load module");
        // Mutex first, then the GIL, in the same order as the context manager; the reverse order
        // could deadlock with another node that is loading.
        std::lock_guard<std::mutex> lock(python_global_mutex());
        Gil gil;
        (void)loadSettingModulesAside(settings.path, moduleName, "", instantiate);
    }
    say("] Initialized with file: " + settings.path + ", class: " + settings.className);
}

void PythonNodeWrapper::instantiateClass(const nb::object& module, const std::string& className,
                                         const json& pyConfig) {
    say("] DEBUG: Module loaded successfully");
    say("] DEBUG: Converting py_config to Python object...");
    // Done before the try block, so a configuration that cannot be converted does not print the
    // module's attributes.
    nb::object pyConfigObject = convertJsonToPython(pyConfig);
    say("] DEBUG: py_config converted, size: " + std::to_string(jsonSize(pyConfig)) + " keys");
    say("] DEBUG: Creating native logging callback for Python node");
    say("] DEBUG: Creating native produce callback for Python node");
    say("] DEBUG: Retrieving node class '" + className + "' from module...");
    try {
        nb::object cls = module.attr(className.c_str());
        say("] DEBUG: Node class retrieved successfully");
        say("] DEBUG: Instantiating node class with config, produce callback, and log callback...");
        nb::object produceFunction = makeProduceFunction(link_);
        // Without a log callback the script receives None in place of the function.
        nb::object logFunction = log_callback_ ? makeLogFunction(link_) : nb::none();
        // Assigned only once the constructor has returned, so a throwing __init__ leaves the node
        // without an instance. The script may already call both functions from __init__.
        py_node_ = cls(pyConfigObject, produceFunction, logFunction);
        say("] DEBUG: Node instance created successfully");
    } catch (const std::exception& e) {
        say("] ERROR: Failed to get class '" + className + "' from module: " + e.what());
        say("] DEBUG: Available attributes in module:");
        // Listing the attributes can fail as well; swallowing that here lets the `throw` below
        // pass on the original exception.
        try {
            for (nb::handle key : nb::borrow<nb::dict>(module.attr("__dict__")).keys()) {
                say("]   - " + nb::cast<std::string>(nb::str(key)));
            }
        } catch (...) {
            say("]   (Could not list module attributes)");
        }
        throw;
    }
}

void PythonNodeWrapper::callMethod(const char* name) { py_node_.attr(name)(); }

void PythonNodeWrapper::onData(const Packet& packet) {
    // A closed gate drops the packet silently, without a line or a count. The acquire load pairs
    // with the release store in onSignal.
    if (gate_on_start_ && !gate_open_.load(std::memory_order_acquire)) return;
    say("] onData: acquiring GIL");
    // At most one of these three outcomes is set under the GIL; the reporting follows after the
    // scope, so logging does not prolong this hold on the GIL.
    std::optional<ErrorReport> failure;
    std::optional<ErrorReport> startFailure;
    bool noInstance = false;
    {
        Gil gil;
        try {
            if (!py_node_.is_valid()) {
                noInstance = true;
            } else {
                // When on_start fails, this packet is not delivered. `started_` stays false, so
                // the next packet tries again.
                startFailure = autoStart();
                if (!startFailure) {
                    nb::object data = convertSupportedDataToPython(packet);
                    py_node_.attr("on_data")(data);
                    say("] onData: dispatched to Python");
                }
            }
        } catch (const std::exception& e) {
            // Described while the GIL is still held, since a Python exception refers to
            // interpreter objects.
            failure = describeError(e);
        }
    }
    // A script that fails on every packet would otherwise write an ERROR per packet.
    if (noInstance) {
        say("] onData: ERROR py_node_ invalid");
        reportPacketFailure("onData: no Python instance (the script did not load); packet dropped",
                            {{"node", contextNodeId()}});
    }
    if (startFailure) {
        say("] onData: auto-start failed: " + startFailure->text);
        reportPacketFailure("onData: auto-start failed", startFailure->context(contextNodeId()));
    }
    if (failure) {
        say("] Error processing data: " + failure->text);
        reportPacketFailure("Error processing data", failure->context(contextNodeId()));
    }
}

std::optional<ErrorReport> PythonNodeWrapper::autoStart() {
    // Both flags are read under the GIL. If thread A is inside on_start and lets go of the GIL,
    // thread B sees `auto_starting_` and waits. After A succeeds, B leaves the loop and delivers
    // its packet; after A fails, B runs on_start itself.
    while (!started_) {
        if (auto_starting_) {
            // Another thread's auto-start runs on_start (which may let go of the GIL): wait for
            // it without the GIL, then look again (it may have failed).
            nb::gil_scoped_release released;
            // Declared after `released`, so it is destroyed first: the mutex is free before this
            // thread asks for the GIL again. Holding it while waiting for the GIL could deadlock
            // with the thread that locks it below under the GIL.
            std::unique_lock<std::mutex> lock(auto_start_mutex_);
            auto_start_done_.wait(lock, [this] { return !auto_starting_; });
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(auto_start_mutex_);
            auto_starting_ = true;
        }
        say("] onData: not started -> auto-starting now");
        std::optional<ErrorReport> failure;
        try {
            callMethod("on_start");
            started_ = true;
            say("] onData: auto-start success");
        } catch (const std::exception& e) {
            failure = describeError(e);
        }
        {
            // Cleared after a failure too, or the waiting threads would never wake.
            std::lock_guard<std::mutex> lock(auto_start_mutex_);
            auto_starting_ = false;
        }
        auto_start_done_.notify_all();
        return failure;
    }
    return std::nullopt;
}

void PythonNodeWrapper::onStart() { startOrStop(true); }

void PythonNodeWrapper::onStop() {
    startOrStop(false);
    // Comes after on_stop and outside the GIL scope of startOrStop.
    flushPacketFailures();
}

// on_start or on_stop on the instance (when there is one); `started_` changes only when the
// call succeeds.
void PythonNodeWrapper::startOrStop(bool start) {
    say(start ? "] Start called (acquiring GIL)" : "] Stop called (acquiring GIL)");
    std::optional<ErrorReport> failure;
    {
        Gil gil;
        try {
            // Without an instance no Python runs, yet `started_` still changes. It is not
            // consulted first, so on_stop is also called on a script that never started.
            if (py_node_.is_valid()) {
                callMethod(start ? "on_start" : "on_stop");
                say(start ? "] on_start executed" : "] on_stop executed");
            }
            started_ = start;
        } catch (const std::exception& e) {
            failure = describeError(e);
        }
    }
    if (failure) {
        reportFailure(start ? "] Error in onStart: " : "] Error in onStop: ",
                      start ? "Error in onStart" : "Error in onStop", *failure);
    }
}

void PythonNodeWrapper::onSignal(const std::string& signal, const json& args) {
    say("] Signal received: " + signal + ", args: " + args.dump());
    // The gate moves before the script hears of the signal, and also when there is no instance.
    // After STOP, new packets are dropped even while on_signal is still running.
    if (signal == "START") gate_open_.store(true, std::memory_order_release);
    if (signal == "STOP") gate_open_.store(false, std::memory_order_release);
    std::optional<ErrorReport> failure;
    {
        Gil gil;
        try {
            // Signals for a node without an instance are ignored without an error; the failed load
            // was already reported by init.
            if (!py_node_.is_valid()) return;
            nb::object converted = convertJsonToPython(args);
            py_node_.attr("on_signal")(nb::str(signal.c_str(), signal.size()), converted);
        } catch (const std::exception& e) {
            failure = describeError(e);
        }
    }
    if (failure) reportFailure("] Error handling signal: ", "Error handling signal", *failure, {{"signal", signal}});
}

// The script's on_stop runs before its environment is undone. The caller must not hold the GIL,
// because deactivation waits for python_global_mutex. The destructor calls this again, so on_stop
// can run more than once.
void PythonNodeWrapper::onShutdown() {
    say("] Shutdown called");
    onStop();
    if (context_manager_->is_active()) context_manager_->deactivate_context();
}

}  // namespace wek::python

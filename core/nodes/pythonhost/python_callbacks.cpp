/*
 * Builds the two Python functions through which a script reaches its node: one sends a packet, the
 * other writes a log record. Each holds the shared NodeLink and looks the node up at every call,
 * so a call after the node's destruction only prints a line. Produced data is converted to a
 * Packet and handed to the node's produce callback; if either step throws, a string packet with
 * the error text is tried instead. Log data passes through jsonValue, which turns Python values
 * into JSON.
 */
#include "core/nodes/pythonhost/python_callbacks.hpp"
#include "core/nodes/pythonhost/console.hpp"

#include "core/nodes/pythonhost/conversion_limits.hpp"
#include "core/nodes/pythonhost/python_to_packet.hpp"
#include "core/nodes/pythonhost/python_types.hpp"

#include <nanobind/stl/string.h>

#include <iostream>
#include <optional>

namespace nb = nanobind;
using nlohmann::json;

namespace wek::python {
namespace {

// The node behind a callable, or null (with the line printed) once it is destroyed.
CallbackTarget* liveNode(const NodeLink& link) {
    if (!link.node) consoleLine("[PythonNodeWrapper-" + link.nodeId + "] callback ignored: node destroyed");
    return link.node;
}

// The one string packet sent in place of data that could not be delivered; never retried.
void sendFallback(CallbackTarget& node, const ProduceCallback& callback, const std::string& text,
                  const std::optional<std::string>& output) {
    try {
        callback(Packet(text), output);
    } catch (const std::exception& f) {
        node.say(std::string("] Error sending string fallback: ") + f.what());
        node.logError("Error sending string fallback", {{"node", node.contextNodeId()}, {"error", f.what()}});
    }
}

// Only a wrong argument count raises into the script; conversion and callback errors end here as
// console lines, logged errors and a fallback packet.
void produce(CallbackTarget& node, const nb::args& args) {
    const ProduceCallback& callback = node.produceCallback();
    if (!callback) return;
    if (args.size() != 1 && args.size() != 2) throw std::runtime_error("produce_callback expects 1 or 2 arguments");
    nb::object data = nb::borrow(args[0]);
    std::optional<std::string> output;
    if (args.size() == 2 && !args[1].is_none()) {
        // An output id that is not a str, such as 5, leaves `output` empty, and the packet is
        // still sent.
        try {
            output = nb::cast<std::string>(args[1]);
        } catch (const std::exception& e) {
            node.say(std::string("] output_id cast failed: ") + e.what() + ", ignoring and using nullopt");
        }
    }
    // The inner try separates the two failures: a throwing callback yields "callback_error: ..."
    // and a value that cannot be converted yields "conversion_error: ...".
    try {
        const Packet packet = convertPythonToSupportedData(data);
        try {
            callback(packet, output);
        } catch (const std::exception& e) {
            node.say(std::string("] produce_callback_ threw: ") + e.what() + ". Sending string fallback.");
            node.logError("produce_callback_ threw", {{"node", node.contextNodeId()}, {"error", e.what()}});
            sendFallback(node, callback, std::string("callback_error: ") + e.what(), output);
        }
    } catch (const std::exception& e) {
        node.say(std::string("] convertPythonToSupportedData failed: ") + e.what() + ", sending string fallback");
        node.logError("convertPythonToSupportedData failed", {{"node", node.contextNodeId()}, {"error", e.what()}});
        sendFallback(node, callback, std::string("conversion_error: ") + e.what(), output);
    }
}

// Names match exactly, so "debug" or "WARN" falls through to INFO.
executor::LogLevel levelFromName(const std::string& name) {
    if (name == "DEBUG") return executor::LogLevel::DEBUG;
    if (name == "WARNING") return executor::LogLevel::WARNING;
    if (name == "ERROR") return executor::LogLevel::ERROR;
    if (name == "CRITICAL") return executor::LogLevel::CRITICAL;
    return executor::LogLevel::INFO;
}

void writeLog(CallbackTarget& node, const nb::args& args) {
    if (args.size() != 2 && args.size() != 3) {
        throw std::runtime_error("log_callback expects 2 or 3 arguments: (level, message, data?)");
    }
    try {
        const executor::LogLevel level = levelFromName(nb::cast<std::string>(args[0]));
        const std::string message = nb::cast<std::string>(args[1]);
        // Stays an empty object when the data cannot be converted, so the message is still logged.
        json context = json::object();
        if (args.size() == 3 && !args[2].is_none()) {
            try {
                context = convertDictToJson(nb::cast<nb::dict>(args[2]));
            } catch (const std::exception& e) {
                // An error left pending while the function returns None would make the interpreter
                // raise SystemError.
                PyErr_Clear();
                node.say(std::string("] Warning: Could not convert log data: ") + e.what());
            }
        }
        node.logRecord(level, message, context);
    } catch (const std::exception& e) {
        PyErr_Clear();
        node.reportFailure("] Error in log_callback: ", "Error in log_callback", describeError(e), json::object());
    }
}

// One value of log data; lists hold scalars only, dicts nest.
json jsonValue(nb::handle value, int depth, bool scalarOnly) {
    int32_t i = 0;
    std::string text;
    if (smallInt(value.ptr(), &i)) return i;
    if (exactFloat(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (utf8Text(value.ptr(), &text)) return text;
    if (boolean(value.ptr())) return value.ptr() == Py_True;
    // Reached for list items that are not scalars: {"a": [1, [2]]} becomes {"a": [1,
    // "unsupported_type"]}, while {"a": {"b": [1]}} is kept whole.
    if (scalarOnly) return "unsupported_type";
    // Checked only for values that may be containers. It also ends the recursion for a dict that
    // contains itself.
    checkNestingDepth(depth);
    if (PyList_Check(value.ptr())) {
        json out = json::array();
        for (nb::handle item : nb::borrow<nb::list>(value)) out.push_back(jsonValue(item, depth + 1, true));
        return out;
    }
    if (PyDict_Check(value.ptr())) {
        json out = json::object();
        for (auto [k, v] : nb::borrow<nb::dict>(value)) out[nb::cast<std::string>(k)] = jsonValue(v, depth + 1, false);
        return out;
    }
    return "unsupported_type";
}

}  // namespace

json convertDictToJson(const nb::dict& dict) { return jsonValue(dict, 0, false); }

nb::object makeProduceFunction(std::shared_ptr<NodeLink> link) {
    // The lambda owns a share of the link, so the NodeLink outlives the node for as long as the
    // script keeps the function.
    return nb::cpp_function([link](nb::args args) {
        if (CallbackTarget* node = liveNode(*link)) produce(*node, args);
    });
}

nb::object makeLogFunction(std::shared_ptr<NodeLink> link) {
    // Given the same link as the produce function, clearing its `node` once turns off both.
    return nb::cpp_function([link](nb::args args) {
        if (CallbackTarget* node = liveNode(*link)) writeLog(*node, args);
    });
}

}  // namespace wek::python

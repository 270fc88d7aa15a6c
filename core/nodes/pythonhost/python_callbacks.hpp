#pragma once

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include "core/nodes/node.hpp"
#include "core/nodes/pythonhost/error_report.hpp"

#include <memory>
#include <string>

namespace wek::python {

// What the callables use of their node; the node provides it.
class CallbackTarget {
public:
    virtual const ProduceCallback& produceCallback() const = 0;
    virtual void say(const std::string& text) const = 0;
    virtual const std::string& contextNodeId() const = 0;
    // A record the script logs, through the node's log callback.
    virtual void logRecord(executor::LogLevel level, const std::string& message, const nlohmann::json& context) = 0;
    virtual void logError(const std::string& message, const nlohmann::json& context) = 0;
    virtual void reportFailure(const std::string& line, const std::string& sentence, const ErrorReport& failure,
                               nlohmann::json context) = 0;

protected:
    ~CallbackTarget() = default;
};

// What a script's callables reach of their node. The node clears `node` under the GIL when
// it is destroyed, so a callable that the script keeps past that does nothing.
struct NodeLink {
    CallbackTarget* node = nullptr;
    std::string nodeId;
};

// produce_callback(data[, output_id]) and log_callback(level, message[, data]) as Python
// functions taking any positional arguments and returning None.
nanobind::object makeProduceFunction(std::shared_ptr<NodeLink> link);
nanobind::object makeLogFunction(std::shared_ptr<NodeLink> link);

// A dict of log data as a JSON object; values of other kinds become "unsupported_type".
// Throws for a key that is not a str, or beyond kMaxNestingDepth levels.
nlohmann::json convertDictToJson(const nanobind::dict& dict);

}  // namespace wek::python

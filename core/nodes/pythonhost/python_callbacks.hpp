#pragma once

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace wek::python {

class PythonNodeWrapper;

// What a script's callables reach of their node. The node clears `node` under the GIL when
// it is destroyed, so a callable that the script keeps past that does nothing.
struct NodeLink {
    PythonNodeWrapper* node = nullptr;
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

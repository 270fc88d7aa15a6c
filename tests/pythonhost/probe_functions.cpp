/*
 * Binds the packet conversions as Python callables in a script's globals, with packets passing in
 * and out as JSON text so that a script can build and compare them. The roundtrip function skips
 * the JSON step and chains the two conversions directly.
 */
#include "tests/pythonhost/probe_functions.hpp"

#include "core/nodes/packet_json.hpp"
#include "core/nodes/pythonhost/packet_to_python.hpp"
#include "core/nodes/pythonhost/python_to_packet.hpp"

#include <nanobind/stl/string.h>

namespace nb = nanobind;
using nlohmann::json;

void installConversionProbe(nb::dict globals) {
    using namespace wek::python;
    using wek::nodes::packetFromJson;
    using wek::nodes::packetToJson;
    // Writes compact JSON and replaces invalid UTF-8, where the default handler would throw and
    // hide the converted value from the script.
    const auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    // none() lets a script pass None as the object to convert.
    globals["to_packet"] = nb::cpp_function(
        [dump](nb::object o) { return dump(packetToJson(convertPythonToSupportedData(o))); }, nb::arg("o").none());
    globals["to_any"] = nb::cpp_function(
        [dump](nb::object o) { return dump(wek::nodes::anyToJson(convertPythonToAny(o))); }, nb::arg("o").none());
    globals["from_packet"] = nb::cpp_function(
        [](const std::string& text) { return convertSupportedDataToPython(packetFromJson(json::parse(text))); });
    globals["from_json"] =
        nb::cpp_function([](const std::string& text) { return convertJsonToPython(json::parse(text)); });
    globals["roundtrip"] = nb::cpp_function(
        [](nb::object o) { return convertSupportedDataToPython(convertPythonToSupportedData(o)); },
        nb::arg("o").none());
}

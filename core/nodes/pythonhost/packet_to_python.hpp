#pragma once

#include "core/nodes/packet.hpp"

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

// Packets and JSON values as the interpreter's built-in types. The caller holds the GIL.
// Strings keep every byte, embedded zeros included; invalid UTF-8 throws.

namespace wek::python {

// Throws NestingTooDeep beyond kMaxNestingDepth levels of arrays and objects.
nanobind::object convertJsonToPython(const nlohmann::json& value);

// Throws std::bad_variant_access for a valueless packet. Any elements of an unrecognised
// type become the str "unsupported_type".
nanobind::object convertSupportedDataToPython(const Packet& packet);

}  // namespace wek::python

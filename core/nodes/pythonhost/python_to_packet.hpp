#pragma once

#include "core/nodes/packet.hpp"

#include <nanobind/nanobind.h>

#include <any>

// Python objects as packets. The caller holds the GIL. Nothing throws for a bad object: the
// result (or the element in its place) becomes the string "conversion_error", and no Python
// error is left pending.

namespace wek::python {

// Prints "[PythonNodeWrapper] Error converting Python object: ..." on failure.
Packet convertPythonToSupportedData(const nanobind::object& object);

// Prints nothing on failure.
std::any convertPythonToAny(const nanobind::handle& object);

}  // namespace wek::python

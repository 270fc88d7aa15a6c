#pragma once

#include <nanobind/nanobind.h>

// Python functions over the node's conversions, for test scripts:
//   to_packet(obj) -> JSON text {"type": index, "value": ...} of the converted packet
//   from_packet(text) -> the Python form of the packet given in that JSON form
//   from_json(text) -> the Python form of a JSON value
//   to_any(obj) -> JSON text of the generic (std::any) conversion
//   roundtrip(obj) -> obj converted to a packet and back
void installConversionProbe(nanobind::dict globals);

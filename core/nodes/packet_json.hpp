#pragma once

#include "core/nodes/packet.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <stdexcept>

namespace wek::nodes {

// JSON form of a Packet: {"type": <alternative index 0..16>, "value": <value>}.
// Matrices are arrays of rows, maps are objects. Values held in std::any are converted for
// the types JSON can show (integers, doubles, bools, strings, JSON values, vectors of
// double/int); anything else becomes null.
nlohmann::json packetToJson(const Packet& packet);

// The reverse; throws std::invalid_argument for an unknown index or a value of the wrong shape.
// JSON held in an "any" alternative becomes int32_t (integers in range), double, bool,
// std::string, a vector of std::any (arrays), an unordered map of std::any (objects), or an
// empty std::any (null): the forms the Python node recognises.
Packet packetFromJson(const nlohmann::json& json);

nlohmann::json anyToJson(const std::any& value);
std::any anyFromJson(const nlohmann::json& json);

}  // namespace wek::nodes

#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wek::graph {

// Writes `handshake` as one compact JSON object. It is written to a temporary file beside
// `path` and renamed into place, so a reader sees either no file or the whole object.
// Throws std::runtime_error on failure.
void writeHandshake(const std::string& path, const nlohmann::json& handshake);

}  // namespace wek::graph

#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace wek::tools {

// What is wrong with one parsed script line of node_harness (command is discarded when the line
// is no JSON): an unknown command, a required member missing, or a member of the wrong kind.
// Empty when the line is a command the harness can run. text is the line as written.
std::string scriptFault(const nlohmann::json& command, const std::string& text);

}  // namespace wek::tools

#pragma once

#include "core/nodes/node.hpp"

#include <nlohmann/json.hpp>

// The two C functions every node plug-in exports, as a loader resolves them.
using NodeCreateFunction = Node* (*)(const nlohmann::json& config, ProduceCallback produce, LogCallback log);
using NodeDestroyFunction = void (*)(Node* node);

inline constexpr const char* kNodeCreateSymbol = "create";
inline constexpr const char* kNodeDestroySymbol = "destroy";

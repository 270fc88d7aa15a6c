#pragma once

// Helpers for writing a node plug-in. Plug-ins are built with hidden visibility and a version
// script (wek_add_node_plugin), so only what is marked WEK_NODE_EXPORT leaves the library.

#include "core/nodes/node.hpp"
#include "core/nodes/unknown_settings.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#define WEK_NODE_EXPORT extern "C" __attribute__((visibility("default")))

namespace wek::nodes {

// The "created" entry every plug-in's create writes once the callbacks are installed.
// The configuration appears as its compact JSON text, a string.
inline void logCreated(Node& node, const nlohmann::json& config, const std::string& message,
                       nlohmann::json extra = nlohmann::json::object()) {
    extra["config"] = config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    node.log(executor::LogLevel::INFO, message, extra);
}

}  // namespace wek::nodes

// create/destroy for a node class whose create only constructs, initialises and logs; the string
// literals after the message are the settings the node reads (the others are warned about).
#define WEK_NODE_SIMPLE_PLUGIN(NodeClass, createdMessage, ...)                                              \
    WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {  \
        std::unique_ptr<NodeClass> node(new NodeClass());                                                  \
        node->init(config, std::move(produce), std::move(log));                                            \
        ::wek::nodes::logCreated(*node, config, createdMessage);                                           \
        ::wek::nodes::warnUnknownSettings(*node, config, {__VA_ARGS__});                                   \
        return node.release();                                                                             \
    }                                                                                                      \
    WEK_NODE_EXPORT void destroy(Node* node) { delete node; }

// The console switches every standard plug-in exports beside create and destroy; the _PREFIXED
// form writes prefix (a string literal) before the shutdown line.
#define WEK_NODE_SIGNAL_EXPORTS() WEK_NODE_SIGNAL_EXPORTS_PREFIXED("")
#define WEK_NODE_SIGNAL_EXPORTS_PREFIXED(prefix)                                                    \
    extern "C" {                                                                                   \
    __attribute__((visibility("default"))) bool g_enable_logging = false;                          \
    __attribute__((visibility("default"))) std::atomic<bool> quit{false};                          \
    }                                                                                              \
    static_assert(sizeof(bool) == 1 && sizeof(std::atomic<bool>) == 1, "one-byte flags");          \
    WEK_NODE_EXPORT void signal_handler(int signum) {                                              \
        if (g_enable_logging) {                                                                    \
            std::printf(prefix "\n[main] Signal %d received, initiating shutdown.\n", signum);     \
            std::fflush(stdout);                                                                   \
        }                                                                                          \
        quit.store(true);                                                                          \
    }

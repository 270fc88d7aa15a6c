#include "core/nodes/plugin_export.hpp"
#include "core/nodes/repeater/repeater.hpp"

#include <memory>

WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    auto node = std::make_unique<Repeater>();
    node->init(config, std::move(produce), std::move(log));
    try {
        node->readLabel();
    } catch (...) {
        // No node comes into being: its destructor must not log as if one had.
        node->init(nullptr, nullptr, nullptr);
        throw;
    }
    wek::nodes::logCreated(*node, config, "Repeater node created");
    wek::nodes::warnUnknownSettings(*node, config, {"repeaterLabel"});
    return node.release();
}

WEK_NODE_EXPORT void destroy(Node* node) { delete node; }

WEK_NODE_SIGNAL_EXPORTS()

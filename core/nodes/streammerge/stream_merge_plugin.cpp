/*
 * Creates and deletes StreamMerge nodes for the host that loads the plugin.
 */
#include "core/nodes/plugin_export.hpp"
#include "core/nodes/streammerge/stream_merge.hpp"

#include <memory>

WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    auto node = std::make_unique<StreamMerge>();
    node->init(config, std::move(produce), std::move(log));
    wek::nodes::logCreated(*node, config, "StreamMerge node created");
    wek::nodes::warnUnknownSettings(*node, config, {"maxBufferedBlocks"});
    // Comes after init, since it reads config_ and may log a warning.
    node->readSettings();
    // Ownership passes to the caller, who gives the node back through destroy.
    return node.release();
}

WEK_NODE_EXPORT void destroy(Node* node) { delete node; }

WEK_NODE_SIGNAL_EXPORTS()

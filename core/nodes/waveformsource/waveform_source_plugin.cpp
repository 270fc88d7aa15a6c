/*
 * Exports the functions through which a host creates and destroys a waveform source.
 */
#include "core/nodes/plugin_export.hpp"
#include "core/nodes/waveformsource/waveform_source.hpp"

#include <memory>

WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    // Read before `log` is moved away, after which it no longer tells whether a callback was
    // given.
    const bool hasLog = static_cast<bool>(log);
    auto node = std::make_unique<WaveformSource>();
    node->init(config, std::move(produce), std::move(log));
    if (hasLog) wek::nodes::logCreated(*node, config, "WaveformSource node created");
    wek::nodes::warnUnknownSettings(*node, config, {"sampleRate", "amplitudes", "frequencies", "randomness"});
    // Ownership passes to the caller only here; an exception in an earlier step frees the node.
    return node.release();
}

WEK_NODE_EXPORT void destroy(Node* node) { delete node; }

WEK_NODE_SIGNAL_EXPORTS()

#include "core/nodes/plugin_export.hpp"
#include "core/nodes/waveformsource/waveform_source.hpp"

#include <cstdio>
#include <memory>

WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    const bool hasLog = static_cast<bool>(log);
    std::printf("[WaveformSource] create() called - log_cb is %s\n", hasLog ? "PROVIDED" : "NULL");
    std::fflush(stdout);
    auto node = std::make_unique<WaveformSource>();
    node->init(config, std::move(produce), std::move(log));
    if (hasLog) {
        std::printf("[WaveformSource] DEBUG: Log callback provided, attempting to log...\n");
        std::fflush(stdout);
        wek::nodes::logCreated(*node, config, "WaveformSource node created", {{"hasLogCallback", true}});
    } else {
        std::printf("[WaveformSource] WARNING: No log callback provided! Logs will not be sent to executor.\n");
        std::fflush(stdout);
    }
    wek::nodes::warnUnknownSettings(*node, config, {"sampleRate", "amplitudes", "frequencies", "randomness"});
    return node.release();
}

WEK_NODE_EXPORT void destroy(Node* node) { delete node; }

WEK_NODE_SIGNAL_EXPORTS()

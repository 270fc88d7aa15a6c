#include "core/nodes/filter_runner/filter_runner.hpp"
#include "core/nodes/plugin_export.hpp"
#include "core/nodes/transversalfilter/transversal_filter.hpp"

#include <memory>

WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    const bool hasProduce = static_cast<bool>(produce);
    const bool hasLog = static_cast<bool>(log);
    auto node = std::make_unique<TransversalFilter>();
    node->init(config, std::move(produce), std::move(log));
    wek::nodes::logCreated(*node, config, "TransversalFilter node created",
                           {{"has_produce_callback", hasProduce}, {"has_log_callback", hasLog}});
    return node.release();
}

WEK_NODE_EXPORT void destroy(Node* node) { delete node; }

// The standalone driver: plugin_main libtransversalfilter.so <config> <input> [output], or RECORD_TEST.
WEK_NODE_EXPORT int main(int argc, char** argv) {
    static const wek::nodes::FilterRunnerTexts texts{"FIR filter processing completed successfully!", "fir_test_csv",
                                                     "fir_test_edf", "FIR record test ok: ",
                                                     "FIR record test failed: "};
    return wek::nodes::runFilterMain(argc, argv, texts, &create);
}

WEK_NODE_SIGNAL_EXPORTS()

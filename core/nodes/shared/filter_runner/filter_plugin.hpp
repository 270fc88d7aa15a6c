#pragma once

// The exports the filter plug-ins share: create (which logs the node's creation),
// destroy, and main, the offline runner. kind is "IIR" or "FIR", files ("iir", "fir") the base of
// the record test's file names.

#include "core/nodes/shared/filter_runner/filter_runner.hpp"
#include "core/nodes/plugin_export.hpp"

#include <memory>
#include <string>
#include <vector>

// The node's own settings and those of each "filter_configs" entry: what create does not warn about.
namespace wek::nodes {
struct FilterSettingNames {
    std::vector<std::string> node;
    std::vector<std::string> entry;
};
}  // namespace wek::nodes

#define WEK_FILTER_NODE_PLUGIN(NodeClass, kind, files, known)                                                 \
    WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {     \
        auto node = std::make_unique<NodeClass>();                                                            \
        node->init(config, std::move(produce), std::move(log));                                               \
        ::wek::nodes::logCreated(*node, config, #NodeClass " node created");                                  \
        ::wek::nodes::warnUnknownSettings(*node, config, (known).node, "filter_configs", (known).entry,          \
                                          "filter_config", "Unknown filter setting ignored");                 \
        return node.release();                                                                                \
    }                                                                                                         \
    WEK_NODE_EXPORT void destroy(Node* node) { delete node; }                                                 \
    WEK_NODE_EXPORT int main(int argc, char** argv) {                                                         \
        static const ::wek::nodes::FilterRunnerTexts texts{kind " filter processing completed successfully!", \
                                                           files "_test_csv", files "_test_edf",              \
                                                           kind " record test ok: ",                          \
                                                           kind " record test failed: "};                     \
        return ::wek::nodes::runFilterMain(argc, argv, texts, &create);                                       \
    }

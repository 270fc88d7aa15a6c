#include "core/nodes/shared/filter_runner/filter_plugin.hpp"
#include "core/nodes/recursivefilter/recursive_filter.hpp"

namespace {
const wek::nodes::FilterSettingNames kSettings{
    {"num_channels", "sampling_rate", "filter_configs"},
    {"num_channels", "is_custom", "sos_coeffs", "approximation", "type", "order", "cutoff", "ripple", "bandwidth"}};
}  // namespace

// main is the offline runner: plugin_main librecursivefilter.so <config> <input> [output], or RECORD_TEST.
WEK_FILTER_NODE_PLUGIN(RecursiveFilter, "IIR", "iir", kSettings)

WEK_NODE_SIGNAL_EXPORTS()

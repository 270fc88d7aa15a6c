#include "core/nodes/shared/filter_runner/filter_plugin.hpp"
#include "core/nodes/transversalfilter/transversal_filter.hpp"

namespace {
const wek::nodes::FilterSettingNames kSettings{
    {"num_channels", "sampling_rate", "filter_configs"},
    {"num_channels", "is_custom", "coeffs", "window_type", "type", "transition_frequency_1", "transition_frequency_2",
     "number_of_taps", "ripple", "transition_width"}};
}  // namespace

// main is the standalone driver: plugin_main libtransversalfilter.so <config> <input> [output], or RECORD_TEST.
WEK_FILTER_NODE_PLUGIN(TransversalFilter, "FIR", "fir", kSettings)

WEK_NODE_SIGNAL_EXPORTS()

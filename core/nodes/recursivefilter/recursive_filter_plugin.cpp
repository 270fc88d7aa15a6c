#include "core/nodes/filter_runner/filter_plugin.hpp"
#include "core/nodes/recursivefilter/recursive_filter.hpp"

// main is the offline runner: plugin_main librecursivefilter.so <config> <input> [output], or RECORD_TEST.
WEK_FILTER_NODE_PLUGIN(RecursiveFilter, "IIR", "iir")

WEK_NODE_SIGNAL_EXPORTS()

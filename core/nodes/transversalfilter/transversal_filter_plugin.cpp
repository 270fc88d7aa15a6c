#include "core/nodes/filter_runner/filter_plugin.hpp"
#include "core/nodes/transversalfilter/transversal_filter.hpp"

// main is the standalone driver: plugin_main libtransversalfilter.so <config> <input> [output], or RECORD_TEST.
WEK_FILTER_NODE_PLUGIN(TransversalFilter, "FIR", "fir")

WEK_NODE_SIGNAL_EXPORTS()

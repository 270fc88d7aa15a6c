/*
 * Exports the LslInlet node as a plug-in through two macros, passing eight setting names.
 */
#include "core/nodes/lslinlet/lsl_inlet.hpp"
#include "core/nodes/plugin_export.hpp"

WEK_NODE_SIMPLE_PLUGIN(LslInlet, "LslInlet node created", "sourceId", "streamName", "streamType", "resolveTimeoutS",
                       "scaleUv", "bufferSamples", "chunkSamples", "pullTimeoutS")

WEK_NODE_SIGNAL_EXPORTS()

/*
 * Exports RecordingSource as a plugin, listing the five configuration keys that its code reads.
 */
#include "core/nodes/recordingsource/recording_source.hpp"
#include "core/nodes/plugin_export.hpp"

WEK_NODE_SIMPLE_PLUGIN(RecordingSource, "RecordingSource node created", "fileType", "fileName", "streamIntervalInMs",
                       "samplesPerBatch", "startOnSignal")

WEK_NODE_SIGNAL_EXPORTS()

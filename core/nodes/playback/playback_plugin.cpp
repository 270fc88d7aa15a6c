/*
 * Exports the C entry points for PlaybackNode, which reads three settings.
 */
#include "core/nodes/playback/playback_node.hpp"
#include "core/nodes/plugin_export.hpp"

WEK_NODE_SIMPLE_PLUGIN(PlaybackNode, "PlaybackNode created", "serviceEndpoint", "sampleRate", "streamIntervalMs")

WEK_NODE_SIGNAL_EXPORTS()

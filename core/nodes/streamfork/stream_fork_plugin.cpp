#include "core/nodes/plugin_export.hpp"
#include "core/nodes/streamfork/stream_fork.hpp"

WEK_NODE_SIMPLE_PLUGIN(StreamFork, "StreamFork node created")  // it reads no settings
WEK_NODE_SIGNAL_EXPORTS()

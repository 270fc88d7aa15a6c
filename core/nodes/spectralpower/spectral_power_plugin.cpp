/*
 * Exports SpectralPower as a plugin, naming the three settings it reads.
 */
#include "core/nodes/plugin_export.hpp"
#include "core/nodes/spectralpower/spectral_power.hpp"

WEK_NODE_SIMPLE_PLUGIN(SpectralPower, "SpectralPower node created", "normalize", "channelIndices", "channelIndex")

WEK_NODE_SIGNAL_EXPORTS()

/*
 * Exports CsvSource as a node plug-in through the two macros.
 */
#include "core/nodes/csvsource/csv_source.hpp"
#include "core/nodes/plugin_export.hpp"

WEK_NODE_SIMPLE_PLUGIN(CsvSource, "CsvSource node created", "fileName", "streamIntervalInMs")

WEK_NODE_SIGNAL_EXPORTS()

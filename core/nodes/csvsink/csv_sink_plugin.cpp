/*
 * Passes CsvSink and its "fileName" setting to the plug-in export macros.
 */
#include "core/nodes/csvsink/csv_sink.hpp"
#include "core/nodes/plugin_export.hpp"

WEK_NODE_SIMPLE_PLUGIN(CsvSink, "CsvSink node created", "fileName")

WEK_NODE_SIGNAL_EXPORTS_PREFIXED("[CsvSink] ")

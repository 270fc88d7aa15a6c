#pragma once

#include <string>
#include <vector>

namespace wek::nodes {

// Fields of a line split at every comma; an empty remainder after a final comma is no field.
std::vector<std::string> splitCsvLine(const std::string& line);

// True when every field is a complete number (strtod consumes it whole): such a first line is
// data, any other first line is a header. An empty line has no field that fails.
bool isNumericCsvLine(const std::string& line);

// Every field converted with strtod (leading blanks skipped, trailing text ignored, no number
// gives 0); an empty line is the single value 0.
std::vector<double> parseCsvRow(const std::string& line);

}  // namespace wek::nodes

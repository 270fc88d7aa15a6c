#pragma once

#include <string>

namespace wek::python {

// The Python node's trace on standard output. Every line goes out by default; the quiet mode
// (the plug-in's self-test) keeps only what a user must see: warnings, errors and the
// interpreter's start.
void setQuietConsole(bool quiet);

// Writes one whole line (one write, so lines of several threads do not interleave); in the
// quiet mode only an `important` one.
void consoleLine(const std::string& line, bool important = false);

// A node line is important when it reports a failure or a warning.
bool reportsTrouble(const std::string& line);

}  // namespace wek::python

#pragma once

#include <cstddef>
#include <fstream>
#include <istream>
#include <string>
#include <vector>

namespace wek::nodes {

// Longest CSV line the file-replay sources read (1 MiB, without its line feed).
inline constexpr std::size_t kMaxCsvLineBytes = std::size_t{1} << 20;

// Opens `path` for reading only when it is a regular file (a directory, a device or a FIFO would
// read as nothing or never end); returns the reason it was not opened, empty on success.
std::string openRegularFile(const std::string& path, std::ifstream& in);

enum class CsvLine { Read, End, TooLong };
// Reads one line (up to a line feed) as std::getline does, but stops at kMaxCsvLineBytes. A
// carriage return just before the line feed (or the end of the file) is part of the line end.
CsvLine readCsvLine(std::istream& in, std::string& line);

// "line N of PATH is longer than 1048576 bytes"
std::string csvLineTooLongText(const std::string& path, std::size_t lineNumber);

// Fields of a line split at every comma; an empty remainder after a final comma is no field.
std::vector<std::string> splitCsvLine(const std::string& line);

// True when every field is a complete number (strtod consumes it whole): such a first line is
// data, any other first line is a header. An empty line has no field that fails.
bool isNumericCsvLine(const std::string& line);

// Every field converted with strtod (leading blanks skipped, trailing text ignored, no number
// gives 0); an empty line is the single value 0.
std::vector<double> parseCsvRow(const std::string& line);

}  // namespace wek::nodes

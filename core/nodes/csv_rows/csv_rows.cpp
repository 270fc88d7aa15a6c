/*
 * Reads CSV text for file replay in small steps: check and open the file, pull one bounded line at
 * a time, then split it and turn the fields into numbers. The header test and the row conversion
 * share the same splitting, so both see the same fields. Nothing is kept between calls besides the
 * stream and strings the caller passes in.
 */
#include "core/nodes/csv_rows/csv_rows.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace wek::nodes {

std::string openRegularFile(const std::string& path, std::ifstream& in) {
    std::error_code error;
    // The kind is tested before the open, since opening a FIFO for reading can itself wait for a
    // writer.
    const auto status = std::filesystem::status(path, error);
    if (error) return error.message();
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    in.open(path);
    if (!in.is_open()) return "cannot be opened for reading";
    return {};
}

CsvLine readCsvLine(std::istream& in, std::string& line) {
    line.clear();
    // Going through the buffer leaves the stream's own eof and fail flags unset, so callers must
    // go by the returned value.
    std::streambuf* buffer = in.rdbuf();
    // Tells an empty last line from the end of the input: a lone carriage return before the end
    // still counts as Read.
    bool any = false;
    for (;;) {
        const auto c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof() || c == '\n') {
            // CRLF (a file written on Windows) ends a line just as LF does.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (c == '\n') return CsvLine::Read;
            return any ? CsvLine::Read : CsvLine::End;
        }
        any = true;
        // A full-length line may still carry the CR of its CRLF.
        if (line.size() >= kMaxCsvLineBytes && (c != '\r' || line.size() > kMaxCsvLineBytes)) return CsvLine::TooLong;
        line.push_back(static_cast<char>(c));
    }
}

std::string csvLineTooLongText(const std::string& path, std::size_t lineNumber) {
    return "line " + std::to_string(lineNumber) + " of " + path + " is longer than " +
           std::to_string(kMaxCsvLineBytes) + " bytes";
}

std::vector<std::string> splitCsvLine(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    return fields;
}

bool isNumericCsvLine(const std::string& line) {
    for (const auto& field : splitCsvLine(line)) {
        const char* begin = field.c_str();
        char* end = nullptr;
        std::strtod(begin, &end);
        // The first test catches an empty field, as in 1,,2; the second catches trailing text,
        // even a single blank.
        if (end == begin || *end != '\0') return false;
    }
    return true;
}

std::vector<double> parseCsvRow(const std::string& line) {
    const auto fields = splitCsvLine(line);
    // Keeps the row non-empty, so its last value can be taken without a check.
    if (fields.empty()) return {0.0};
    std::vector<double> row;
    row.reserve(fields.size());
    for (const auto& field : fields) row.push_back(std::strtod(field.c_str(), nullptr));
    return row;
}

}  // namespace wek::nodes

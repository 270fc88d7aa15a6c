#include "core/nodes/csv_rows/csv_rows.hpp"

#include <cstdlib>
#include <sstream>

namespace wek::nodes {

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
        if (end == begin || *end != '\0') return false;
    }
    return true;
}

std::vector<double> parseCsvRow(const std::string& line) {
    const auto fields = splitCsvLine(line);
    if (fields.empty()) return {0.0};
    std::vector<double> row;
    row.reserve(fields.size());
    for (const auto& field : fields) row.push_back(std::strtod(field.c_str(), nullptr));
    return row;
}

}  // namespace wek::nodes

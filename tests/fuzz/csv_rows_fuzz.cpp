// Fuzz entry of the CSV row reader of the replay sources: the input is a replay file. Every row
// taken has the first row's width, at least two fields, and the rows taken and skipped add up
// to what the reader counts.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/nodes/shared/csv_rows/csv_row_reader.hpp"
#include "tests/fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static wek::fuzz::MemoryFile file;
    std::uint64_t reportedSkips = 0;
    wek::nodes::CsvRowReader reader([&](const nlohmann::json&) { ++reportedSkips; });
    if (!reader.open(file.hold(data, size)).empty()) std::abort();
    // A small read-ahead first, as a source's start does, then row by row to the end.
    reader.readAhead(2, 64);
    std::vector<double> row;
    std::uint64_t taken = 0;
    std::size_t width = 0;
    while (reader.next(row)) {
        if (row.size() < 2) std::abort();
        if (width == 0) width = row.size();
        if (row.size() != width || static_cast<std::size_t>(reader.channels()) + 1 != width) std::abort();
        ++taken;
    }
    if (reader.rowsTaken() != taken) std::abort();
    if (reader.state() == wek::nodes::CsvRowReader::State::Reading) std::abort();
    if (reader.state() == wek::nodes::CsvRowReader::State::ReadError) std::abort();
    reader.flushSkipReport();
    if (reader.skipped() > 0 && reportedSkips == 0) std::abort();
    (void)reader.noRowReason();
    return 0;
}

#pragma once

#include "core/nodes/shared/csv_rows/csv_row_reader.hpp"
#include "core/nodes/node.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace wek::nodes {

// What the file-replay sources share around a CsvRowReader: opening the file and reading its
// first rows, reporting a file that cannot be read on, and taking rows as a block.
class CsvReplay {
public:
    // The sentences of the ERRORs: a file that does not open, and one that cannot be read on.
    struct Texts {
        const char* openFailed;
        const char* readFailed;
    };

    CsvReplay(Node& node, Texts texts) : node_(node), texts_(texts) {}

    // Opens fileName and reads up to `rows` rows ahead (at most `bytes` bytes): true when the file
    // holds a row; otherwise the ERROR is logged and the reader is gone.
    bool open(const std::string& fileName, std::size_t rows, std::uint64_t bytes);
    CsvRowReader* reader() { return reader_.get(); }
    void close() { reader_.reset(); }

    // ERROR for a file that cannot be read on (a line over 1 MiB, a read error); false when none.
    bool logReadFailure();
    // Up to n rows as a block: "values" one row per channel, "timestamps" a copy per channel.
    SampleBlock take(std::size_t channels, int32_t n);

private:
    Node& node_;
    Texts texts_;
    std::string file_name_;
    std::unique_ptr<CsvRowReader> reader_;
};

}  // namespace wek::nodes

#pragma once

#include <string>
#include <vector>

namespace ws_utils {

// A recording file writer: opened once per recording, fed sample blocks
// (one row per channel), then closed.
class IWriter {
public:
    virtual ~IWriter() = default;

    // True when the writer is open afterwards (also when it already was).
    virtual bool open(const std::string& directory, const std::string& subdirectory,
                      const std::string& base_name, const std::string& metadata_json) = 0;
    virtual void write(const std::vector<std::vector<double>>& channels,
                       const std::vector<std::vector<double>>& timestamps) = 0;
    virtual void write_header(const std::vector<std::string>& column_names) = 0;
    virtual void close() = 0;
    virtual bool is_open() const = 0;
    // Path of the data file chosen by the latest open, even a failed one.
    virtual std::string data_path() const = 0;
    // Empty while everything written since the latest open reached the file; otherwise why the
    // file is not complete (blocks lost, a failed write or close). Read it after close.
    virtual std::string failure() const = 0;
};

}  // namespace ws_utils

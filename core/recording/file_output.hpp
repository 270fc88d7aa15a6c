#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/recording/write_loss.hpp"

namespace ws_utils {

// Writes whole blocks of text to a file descriptor through one buffer, checking every write:
// blocks that do not reach the file are counted in the WriteLoss, and after the first failed
// write nothing more is written.
class FileOutput {
public:
    // Buffered text is written out once a block ends with at least this much buffered.
    static constexpr std::size_t kFlushBytes = 64 * 1024;

    explicit FileOutput(WriteLoss& loss) : loss_(loss) {}
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    // Starts writing to fd (not owned); a regular file is emptied first. False (errno set) when
    // it cannot be.
    bool begin(int fd);
    // The current block's text goes here.
    std::string& text() { return buffer_; }
    // The block appended since the last call is complete; counted: a data block (a header line
    // is not counted as a block).
    void end_block(bool counted = true);
    // Writes out everything buffered; false when anything was lost since begin.
    bool flush();
    // Stops writing (after flush); the descriptor is the caller's to close.
    void end();

private:
    void write_out();

    WriteLoss& loss_;
    int fd_ = -1;
    std::string buffer_;
    std::uint64_t pending_ = 0;  // counted blocks in the buffer
    bool failed_ = false;
    std::string error_;
};

}  // namespace ws_utils

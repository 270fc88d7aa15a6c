#pragma once

#include "core/utils/report_throttle.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace wek::nodes {

// Longest CSV line the file-replay sources read (1 MiB, without its line end).
inline constexpr std::size_t kMaxCsvLineBytes = std::size_t{1} << 20;

// Reads a replay file (one line per sample: the channels, then the timestamp) row by row, so a
// file of any length replays without being held in memory. A line ends at LF, CRLF or a lone CR;
// a UTF-8 byte-order mark before the first line and blanks around fields are not part of them.
// The first non-empty line is a header unless every field is a number. A row is a line whose
// fields are all numbers, as many as the first row's and at least two; any other line is
// skipped and counted (never turned into zeros), reported through the skip report.
class CsvRowReader {
public:
    enum class State { Reading, End, TooLong, ReadError };
    // Receives the WARNING context of skipped rows: at the first one, then at most once a second.
    using SkipReport = std::function<void(const nlohmann::json& context)>;

    // clock: where the once-a-second skip reports read the time (a test moves its own).
    explicit CsvRowReader(SkipReport report, wek::ReportClock clock = {})
        : report_(std::move(report)), skip_throttle_(std::chrono::seconds(1), std::move(clock)) {}
    ~CsvRowReader();
    CsvRowReader(const CsvRowReader&) = delete;
    CsvRowReader& operator=(const CsvRowReader&) = delete;

    // Opens path for reading, only a regular file and without ever blocking (a FIFO, device or
    // directory would never end or read as nothing); empty on success, else why not.
    std::string open(const std::string& path);
    // Reads rows ahead (ahead()) until `rows` are held, the file ends, or `bytes` more bytes have
    // been read (a file of text lines only must not hold a start for long).
    void readAhead(std::size_t rows, std::uint64_t bytes);
    const std::deque<std::vector<double>>& ahead() const { return ahead_; }
    // Takes the next row (one read ahead first); false at the end of the rows (state() says why).
    bool next(std::vector<double>& row);
    // No row follows; reads one ahead to know.
    bool atEnd();

    State state() const { return state_; }
    // For TooLong and ReadError: what happened, naming the line and the file.
    const std::string& error() const { return error_; }
    bool hasHeader() const { return header_; }
    // Channel columns of the rows (fields less the timestamp); 0 before the first row.
    int32_t channels() const { return width_ > 0 ? static_cast<int32_t>(width_ - 1) : 0; }
    std::uint64_t rowsTaken() const { return taken_; }
    std::uint64_t skipped() const { return skipped_; }
    // Why no row was found (for a file without one): the last skip's reason, or that the lines
    // read were all empty or a header.
    std::string noRowReason() const;
    // Reports skips not reported yet (at the end of a replay).
    void flushSkipReport();

private:
    enum class Line { Text, End, TooLong, Error };
    Line readLine();
    bool refill();
    // One row from the line, or false with the reason it is no row.
    bool parseRow(std::vector<double>& row, std::string& why) const;
    // Reads lines until a row or the end; false when none.
    bool readRow(std::vector<double>& row);
    void skip(const std::string& why);

    SkipReport report_;
    std::string path_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t ahead_budget_ = 0;  // the byte budget of the latest readAhead
    bool lf_after_cr_ = false;  // a LF right after a CR belongs to that line end
    std::string line_;
    std::size_t line_number_ = 0;
    bool first_line_ = true;
    bool header_ = false;
    std::size_t width_ = 0;
    State state_ = State::Reading;
    std::string error_;
    std::deque<std::vector<double>> ahead_;
    std::uint64_t taken_ = 0;
    std::uint64_t skipped_ = 0;
    std::uint64_t reported_ = 0;
    std::string last_reason_;
    std::size_t last_skipped_line_ = 0;
    wek::ReportThrottle skip_throttle_;
};

}  // namespace wek::nodes

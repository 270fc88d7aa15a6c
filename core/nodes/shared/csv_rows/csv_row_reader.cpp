/*
 * Reads rows of comma-separated numbers from a regular file. Bytes pass from refill() to
 * readLine(), and parseRow() turns each line into numbers; readRow() drives both and passes over
 * blank lines, a header and rejected rows. Rows fetched early wait in ahead_, which next() empties
 * before it reads on. Once state_ leaves Reading, at the end of the file or on a failure,
 * readRow() yields nothing more. open() has to come first, as it sizes the buffer.
 */
#include "core/nodes/shared/csv_rows/csv_row_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace wek::nodes {

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;

bool blank(char c) { return c == ' ' || c == '\t'; }

// A field without its surrounding blanks.
std::pair<const char*, const char*> trimmed(const char* begin, const char* end) {
    while (begin < end && blank(*begin)) ++begin;
    while (end > begin && blank(end[-1])) --end;
    return {begin, end};
}

}  // namespace

CsvRowReader::~CsvRowReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::string CsvRowReader::open(const std::string& path) {
    path_ = path;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the check
    // below could refuse it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The reply names the file: a user with several sources sees which one is missing.
    if (fd_ < 0) return std::string(std::strerror(errno)) + ": " + path;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        // Keeps the destructor from closing this number again, which may by then belong to another
        // file.
        fd_ = -1;
        return "not a regular file: " + path;
    }
    buffer_.resize(kReadBytes);
    return {};
}

// Overwrites the buffer, so it may run only when all of it is consumed. False means end of file or
// error; only an error changes state_.
bool CsvRowReader::refill() {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        state_ = State::ReadError;
        error_ = "reading " + path_ + " after line " + std::to_string(line_number_) + ": " + std::strerror(errno);
        return false;
    }
}

CsvRowReader::Line CsvRowReader::readLine() {
    line_.clear();
    bool any = false;
    for (;;) {
        if (pos_ == len_ && (fd_ < 0 || !refill())) {
            if (state_ == State::ReadError) return Line::Error;
            if (!any) return Line::End;
            break;  // a last line without its line end
        }
        const char c = buffer_[pos_++];
        ++bytes_;
        if (lf_after_cr_) {
            // A CR has already ended the line, so the LF of a CRLF pair is dropped when the next
            // line starts. As a member, the flag also works when the pair is split across two
            // buffer fills.
            lf_after_cr_ = false;
            if (c == '\n') continue;
        }
        if (c == '\n') break;
        if (c == '\r') {
            lf_after_cr_ = true;
            break;
        }
        any = true;
        if (line_.size() >= kMaxCsvLineBytes) {
            // This return bypasses the count below, so the line is counted here. A line of exactly
            // kMaxCsvLineBytes bytes still passes.
            ++line_number_;
            state_ = State::TooLong;
            error_ = "line " + std::to_string(line_number_) + " of " + path_ + " is longer than " +
                     std::to_string(kMaxCsvLineBytes) + " bytes";
            return Line::TooLong;
        }
        line_.push_back(c);
    }
    ++line_number_;
    // A UTF-8 byte order mark would make the first field fail to parse, and a first data line
    // would then pass for a header.
    if (line_number_ == 1 && line_.compare(0, 3, "\xEF\xBB\xBF") == 0) line_.erase(0, 3);
    return Line::Text;
}

bool CsvRowReader::parseRow(std::vector<double>& row, std::string& why) const {
    row.clear();
    const char* p = line_.data();
    const char* const end = p + line_.size();
    for (;;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        const char* fieldEnd = comma ? comma : end;
        auto [begin, stop] = trimmed(p, fieldEnd);
        // Nothing after a final comma is no field ("1,2," is two fields).
        if (!comma && begin == stop && !row.empty()) break;
        const std::string field(begin, stop);
        char* parsed = nullptr;
        const double value = std::strtod(field.c_str(), &parsed);
        // The whole field has to be consumed: "1.5x" stops at the x and is refused.
        if (field.empty() || parsed != field.c_str() + field.size()) {
            why = "field " + std::to_string(row.size() + 1) + (field.empty() ? " is empty" : " is not a number");
            return false;
        }
        row.push_back(value);
        if (!comma) break;
        p = comma + 1;
    }
    if (row.size() < 2) {
        why = "a row needs at least one channel and the timestamp";
        return false;
    }
    // width_ is 0 until readRow() accepts a first row, whose field count then binds the later
    // ones.
    if (width_ != 0 && row.size() != width_) {
        why = std::to_string(row.size()) + " fields where the rows have " + std::to_string(width_);
        return false;
    }
    return true;
}

void CsvRowReader::skip(const std::string& why) {
    ++skipped_;
    last_reason_ = why;
    last_skipped_line_ = line_number_;
    // The first skip at once (its check also starts the second), then at most one report a second.
    const bool due = skip_throttle_.due();
    if (reported_ != 0 && !due) return;
    flushSkipReport();
}

void CsvRowReader::flushSkipReport() {
    if (skipped_ == reported_ || !report_) return;
    report_({{"fileName", path_},
             {"line", last_skipped_line_},
             {"reason", last_reason_},
             {"skippedRows", skipped_},
             {"sinceLastReport", skipped_ - reported_}});
    reported_ = skipped_;
}

bool CsvRowReader::readRow(std::vector<double>& row) {
    while (state_ == State::Reading) {
        switch (readLine()) {
            case Line::End:
                state_ = State::End;
                return false;
            case Line::TooLong:
            case Line::Error:
                return false;
            case Line::Text:
                break;
        }
        if (trimmed(line_.data(), line_.data() + line_.size()).first == line_.data() + line_.size()) continue;
        std::string why;
        const bool ok = parseRow(row, why);
        if (first_line_) {
            first_line_ = false;
            // A first line that is not all numbers names the columns.
            if (!ok && why.find("field") == 0) {
                // Relies on the wording in parseRow(): "field 1 is not a number" marks a header,
                // while "3 fields where..." or "a row needs..." does not.
                header_ = true;
                continue;
            }
        }
        if (!ok) {
            skip(why);
            continue;
        }
        if (width_ == 0) width_ = row.size();
        return true;
    }
    return false;
}

void CsvRowReader::readAhead(std::size_t rows, std::uint64_t bytes) {
    ahead_budget_ = bytes;
    // Checked only between rows, so the last row may run past the limit.
    const std::uint64_t limit = bytes_ + bytes;
    std::vector<double> row;
    while (ahead_.size() < rows && bytes_ < limit && readRow(row)) ahead_.push_back(row);
}

bool CsvRowReader::next(std::vector<double>& row) {
    if (ahead_.empty() && !readRow(row)) return false;
    if (!ahead_.empty()) {
        row = std::move(ahead_.front());
        ahead_.pop_front();
    }
    ++taken_;
    return true;
}

bool CsvRowReader::atEnd() {
    if (!ahead_.empty()) return false;
    std::vector<double> row;
    if (!readRow(row)) return true;
    // Finding out takes reading a row, so it is queued for next() instead of being lost.
    ahead_.push_back(std::move(row));
    return false;
}

std::string CsvRowReader::noRowReason() const {
    // Still Reading means the read-ahead stopped at its byte budget, not at the end of the file.
    if (state_ == State::Reading) return "no row in the first " + std::to_string(ahead_budget_) + " bytes";
    if (skipped_ > 0) return "line " + std::to_string(last_skipped_line_) + ": " + last_reason_;
    return "no line but " + std::string(header_ ? "a header" : "empty ones");
}

}  // namespace wek::nodes

/*
 * Writes recorded channels to a CSV file, one line per sample with the timestamp last, next to a
 * JSON companion holding the metadata. open claims the data file, writes the companion and only
 * then empties the data file; write and write_header append text to the output buffer of out_, and
 * close flushes it before the claim is released. These methods take mutex_, and both writing
 * methods do nothing unless open has succeeded. Values are rounded to six significant digits,
 * while timestamps keep full precision.
 */
#include "core/recording/csv_file_writer.hpp"

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/recording/open_output.hpp"
#include "core/utils/json_limits.hpp"

namespace ws_utils {

namespace {

// The companion: pretty JSON with sorted keys when the text parses, else the text as given.
std::string companion_text(const std::string& metadata_json) {
    try {
        const auto doc = wek::utils::parseJsonLimited(metadata_json);
        // The strict handler throws on invalid UTF-8, so such metadata also ends up in the file as
        // given.
        return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return metadata_json;
    }
}

}  // namespace

// Writes no terminator and returns the length; `out` needs room for 13 characters. 1234567 becomes
// 1.23457e+06. NaN is handled apart so that its sign bit cannot turn the text into "-nan".
std::size_t format_csv_number(double value, char* out) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    // "%.6g" needs at most 13 characters (-1.23457e-308).
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    const auto n = static_cast<std::size_t>(res.ptr - buf);
    std::memcpy(out, buf, n);
    return n;
}

std::string format_csv_number(double value) {
    char buf[16];
    return std::string(buf, format_csv_number(value, buf));
}

std::size_t format_csv_timestamp(double value, char* out) {
    if (std::isnan(value)) {
        std::memcpy(out, "nan", 3);
        return 3;
    }
    // Without a precision, to_chars gives the shortest text that reads back as the same double, so
    // 1234567 stays 1234567. `out` must have 32 bytes, the bound passed here.
    const auto res = std::to_chars(out, out + 32, value);
    return static_cast<std::size_t>(res.ptr - out);
}

std::string format_csv_timestamp(double value) {
    char buf[32];
    return std::string(buf, format_csv_timestamp(value, buf));
}

CSVFileWriter::~CSVFileWriter() {
    std::lock_guard lock(mutex_);
    close_locked();
}

bool CSVFileWriter::open(const std::string& directory, const std::string& subdirectory,
                         const std::string& base_name, const std::string& metadata_json) {
    std::lock_guard lock(mutex_);
    // A writer that is already open keeps its current file and ignores the new names and metadata.
    if (open_) return true;

    const std::filesystem::path folder = std::filesystem::path(directory) / subdirectory;
    std::filesystem::create_directories(folder);  // throws filesystem_error
    data_path_ = (folder / (base_name + ".csv")).string();
    metadata_path_ = (folder / (base_name + ".meta.json")).string();
    // Claimed before anything is truncated; throws while another writer has this file. A data
    // file that cannot be opened at all still gets its companion, as before.
    const bool claimed = claim_.acquire(data_path_);
    bool companion_created = false;
    const std::string companion_error =
        write_whole_file(metadata_path_, companion_text(metadata_json), companion_created);
    if (!companion_error.empty()) {
        send_writer_log(loss_log_, WriterLogLevel::Warning, "CSVFileWriter - cannot write the metadata companion",
                        companion_error);
        // Only a companion reported as created by this attempt is removed; one that was there
        // before stays. The error_code overload keeps a failed removal from throwing.
        if (companion_created) {
            std::error_code ec;
            std::filesystem::remove(metadata_path_, ec);
        }
        claim_.abandon();
        return false;
    }
    if (!claimed) {
        send_writer_log(loss_log_, WriterLogLevel::Warning, "CSVFileWriter - cannot open the data file",
                        claim_.failure());
        return false;
    }
    loss_.reset(data_path_);
    ragged_.reset(data_path_);
    if (!out_.begin(claim_.fd())) {
        send_writer_log(loss_log_, WriterLogLevel::Warning, "CSVFileWriter - cannot empty the data file",
                        data_path_ + ": " + std::strerror(errno));
        claim_.abandon();
        return false;
    }
    // Set last, so a failure or exception on the way leaves write and write_header inactive.
    open_ = true;
    return true;
}

void CSVFileWriter::put_number(double value) {
    char buf[16];
    out_.text().append(buf, format_csv_number(value, buf));
}

void CSVFileWriter::put_timestamp(double value) {
    char buf[32];
    out_.text().append(buf, format_csv_timestamp(value, buf));
}

void CSVFileWriter::write(const std::vector<std::vector<double>>& channels,
                          const std::vector<std::vector<double>>& timestamps) {
    std::lock_guard lock(mutex_);
    if (!open_ || channels.empty()) return;

    // Every line holds a value of every channel: what only some channels have is counted, not
    // written under a made-up value.
    const RaggedRows shape = ragged_rows(channels);
    // Counted before the early return, so a block that yields no complete line is still recorded
    // as lost.
    ragged_.lost(shape.dropped);
    const std::size_t rows = shape.lines;
    if (rows == 0) return;
    // Only the first timestamp row is used, for all channels. Channels {1,2} and {3,4} with times
    // {10,11} give the lines "1,3,10" and "2,4,11"; a line beyond the end of the times gets 0.
    const std::vector<double>* times = timestamps.empty() ? nullptr : &timestamps[0];
    auto& out = out_.text();
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t k = 0; k < channels.size(); ++k) {
            if (k != 0) out.push_back(',');
            put_number(channels[k][i]);
        }
        out.push_back(',');
        put_timestamp(times && i < times->size() ? (*times)[i] : 0.0);
        out.push_back('\n');
    }
    out_.end_block();
}

void CSVFileWriter::write_header(const std::vector<std::string>& column_names) {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    auto& out = out_.text();
    for (std::size_t k = 0; k < column_names.size(); ++k) {
        if (k != 0) out.push_back(',');
        out += column_names[k];
    }
    // The timestamp column is added here, matching the order in write, so `column_names` must list
    // just the channels.
    out += ",timestamp\n";
    out_.end_block(/*counted=*/false);
}

void CSVFileWriter::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

// The caller holds mutex_. A repeated call, such as the destructor after close, finds open_ false
// and skips the flush.
void CSVFileWriter::close_locked() {
    if (open_) {
        // Buffered text must reach the file before release gives up the claim on it.
        out_.flush();
        out_.end();
        open_ = false;
        // A failure at this point is recorded as a loss, because closing a file can be the first
        // moment a write error shows.
        if (!claim_.release()) loss_.finish_failed(std::string("closing failed: ") + std::strerror(errno));
        ragged_.finish();
    }
    claim_.release();  // only once the file is complete
}

bool CSVFileWriter::is_open() const { return open_; }

std::string CSVFileWriter::failure() const { return loss_.failure(); }

std::string CSVFileWriter::data_path() const { return data_path_; }

}  // namespace ws_utils

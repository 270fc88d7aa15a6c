#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "core/recording/file_output.hpp"
#include "core/recording/i_writer.hpp"
#include "core/recording/path_claim.hpp"
#include "core/recording/ragged_rows.hpp"
#include "core/recording/write_loss.hpp"
#include "core/recording/writer_log.hpp"

namespace ws_utils {

// Writes "<dir>/<sub>/<base>.csv" (one row per sample, timestamp last) and the
// metadata companion "<dir>/<sub>/<base>.meta.json". Blocks that do not reach the file are
// reported through log (an ERROR at most once a second) and named by failure().
class CSVFileWriter : public IWriter {
public:
    // clock: where the once-a-second reports read the time (a test moves its own).
    explicit CSVFileWriter(WriterLog log = {}, wek::ReportClock clock = {})
        : loss_log_(log), loss_(log, clock), ragged_(std::move(log), std::move(clock)) {}
    ~CSVFileWriter() override;
    CSVFileWriter(const CSVFileWriter&) = delete;
    CSVFileWriter& operator=(const CSVFileWriter&) = delete;

    // Throws std::filesystem::filesystem_error when the folder cannot be created, and
    // std::runtime_error when another writer (of any process) has the same file open.
    bool open(const std::string& directory, const std::string& subdirectory,
              const std::string& base_name, const std::string& metadata_json) override;
    void write(const std::vector<std::vector<double>>& channels,
               const std::vector<std::vector<double>>& timestamps) override;
    void write_header(const std::vector<std::string>& column_names) override;
    void close() override;
    bool is_open() const override;
    std::string data_path() const override;
    std::string failure() const override;

private:
    void close_locked();
    void put_number(double value);
    void put_timestamp(double value);

    bool open_ = false;
    std::mutex mutex_;
    std::string data_path_;
    std::string metadata_path_;
    PathClaim claim_;
    WriterLog loss_log_;
    WriteLoss loss_;
    RaggedLoss ragged_;
    FileOutput out_{loss_};
};

// Six significant digits, printf "%g" style, locale independent; NaN is always "nan".
// Writes at most 16 characters into out and returns how many.
std::size_t format_csv_number(double value, char* out);
std::string format_csv_number(double value);

// A timestamp in the shortest text that reads back to the same number (NaN as "nan"): at six
// significant digits microsecond clocks and sample counters past a million lose their spacing.
// Writes at most 32 characters into out and returns how many.
std::size_t format_csv_timestamp(double value, char* out);
std::string format_csv_timestamp(double value);

}  // namespace ws_utils

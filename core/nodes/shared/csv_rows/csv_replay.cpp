/*
 * Opens a CSV file for replay and hands out its rows as sample blocks. open() has to succeed
 * before take(), which uses the reader without checking for one; a failed open() releases it
 * again. Rows read ahead by open() stay queued in the reader and come out first.
 */
#include "core/nodes/shared/csv_rows/csv_replay.hpp"

namespace wek::nodes {

using executor::LogLevel;

bool CsvReplay::open(const std::string& fileName, std::size_t rows, std::uint64_t bytes) {
    file_name_ = fileName;
    reader_ = std::make_unique<CsvRowReader>(
        [this](const nlohmann::json& context) { node_.log(LogLevel::WARNING, "CSV row skipped", context); });
    if (const std::string why = reader_->open(fileName); !why.empty()) {
        reader_.reset();
        node_.log(LogLevel::ERROR, texts_.openFailed, {{"fileName", fileName}, {"error", why}});
        return false;
    }
    reader_->readAhead(rows, bytes);
    // Tested before the empty check, so an overlong first line is reported as such and not as a
    // missing row. Rows read before the failure are dropped too.
    if (logReadFailure()) {
        reader_.reset();
        return false;
    }
    if (reader_->ahead().empty()) {
        node_.log(LogLevel::ERROR, "CSV file has no readable row",
                  {{"fileName", fileName}, {"skippedRows", reader_->skipped()}, {"error", reader_->noRowReason()}});
        reader_.reset();
        return false;
    }
    return true;
}

bool CsvReplay::logReadFailure() {
    if (!reader_) return false;
    const auto state = reader_->state();
    if (state != CsvRowReader::State::TooLong && state != CsvRowReader::State::ReadError) return false;
    node_.log(LogLevel::ERROR, state == CsvRowReader::State::TooLong ? "CSV line too long" : texts_.readFailed,
              {{"fileName", file_name_}, {"error", reader_->error()}});
    return true;
}

SampleBlock CsvReplay::take(std::size_t channels, int32_t n) {
    Matrix values(channels);
    Matrix timestamps(channels);
    std::vector<double> row;
    // Every row holds the channels and the timestamp: a line that does not was skipped.
    for (int32_t k = 0; k < n && reader_->next(row); ++k) {
        for (std::size_t c = 0; c < channels; ++c) {
            values[c].push_back(row[c]);
            // The last field is the timestamp: with two channels, the row 1.5, 2.5, 0.01 adds 0.01
            // to both timestamp rows.
            timestamps[c].push_back(row.back());
        }
    }
    return {{"values", std::move(values)}, {"timestamps", std::move(timestamps)}};
}

}  // namespace wek::nodes

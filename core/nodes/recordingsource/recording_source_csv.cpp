#include "core/nodes/recordingsource/recording_source.hpp"

#include "core/nodes/csv_rows/line_pace.hpp"

#include <algorithm>
#include <cmath>

using executor::LogLevel;
using wek::nodes::CsvRowReader;

bool RecordingSource::logCsvReadFailure() {
    if (csv_->state() == CsvRowReader::State::TooLong) {
        log(LogLevel::ERROR, "CSV line too long", {{"fileName", file_name_}, {"error", csv_->error()}});
        return true;
    }
    if (csv_->state() == CsvRowReader::State::ReadError) {
        log(LogLevel::ERROR, "Failed to read CSV file", {{"fileName", file_name_}, {"error", csv_->error()}});
        return true;
    }
    return false;
}

bool RecordingSource::initCsv() {
    if (file_name_.empty()) {
        log(LogLevel::ERROR, "CSV fileName is empty");
        return false;
    }
    // Every start replays the file from its first row.
    csv_ = std::make_unique<CsvRowReader>(
        [this](const nlohmann::json& context) { log(LogLevel::WARNING, "CSV row skipped", context); });
    channels_ = 0;
    if (const std::string why = csv_->open(file_name_); !why.empty()) {
        csv_.reset();
        log(LogLevel::ERROR, "Failed to open CSV file", {{"fileName", file_name_}, {"error", why}});
        return false;
    }
    csv_->readAhead(kCsvRowsAhead, kCsvStartBytes);
    if (logCsvReadFailure()) return false;
    const auto& rows = csv_->ahead();
    if (rows.empty()) {
        log(LogLevel::ERROR, "CSV file has no readable row",
            {{"fileName", file_name_}, {"skippedRows", csv_->skipped()}, {"error", csv_->noRowReason()}});
        return false;
    }
    channels_ = csv_->channels();

    double inferredHz = 0.0;
    if (rows.size() >= 6) {
        const std::size_t g = std::min<std::size_t>(rows.size() - 1, 1000);
        const double step = (rows[g].back() - rows[0].back()) / static_cast<double>(g);
        // Microseconds, as the CSV source reads them and this system's recordings of its data carry.
        if (step > 0.0) inferredHz = 1e6 / step;
    }
    const int32_t configured = config_.value("samplesPerBatch", 0);
    if (configured >= 1) {
        samples_per_batch_ = configured;
    } else if (inferredHz > 0.0 && interval_ms_ > 0) {
        // Kept exact (2.5 lines per interval go out as 2, 3, 2, ...): rounding would replay at another rate.
        samples_per_batch_ = std::min(inferredHz * interval_ms_ / 1000.0, 1e9);
    } else {
        samples_per_batch_ = 1.0;
    }
    log(LogLevel::INFO, "CSV file loaded",
        {{"rows", static_cast<int32_t>(rows.size())}, {"channels", channels_}, {"inferredHz", inferredHz},
         {"samplesPerBatch", samples_per_batch_}});
    return true;
}

void RecordingSource::intervalLoopCsv() {
    log(LogLevel::INFO, "CSV interval loop started");
    const auto channels = static_cast<std::size_t>(std::max(channels_, 0));
    wek::nodes::LinePace pace(samples_per_batch_);
    std::vector<double> row;
    while (running_.isSet()) {
        if (csv_->atEnd()) {
            csv_->flushSkipReport();
            logCsvReadFailure();
            log(LogLevel::INFO, "CSV EOF reached", {{"rows", csv_->rowsTaken()}, {"skippedRows", csv_->skipped()}});
            break;
        }
        const int32_t whole = pace.next();
        if (whole == 0) {  // a file slower than one line per interval
            if (!pause()) break;
            continue;
        }
        Matrix values(channels);
        Matrix timestamps(channels);
        // Every row holds the channels and the timestamp: a line that does not was skipped.
        for (int32_t k = 0; k < whole && csv_->next(row); ++k) {
            for (std::size_t c = 0; c < channels; ++c) {
                values[c].push_back(row[c]);
                timestamps[c].push_back(row.back());
            }
        }
        emit(std::move(values), std::move(timestamps));
        if (!pause()) break;
    }
    log(LogLevel::INFO, "CSV interval loop finished");
}

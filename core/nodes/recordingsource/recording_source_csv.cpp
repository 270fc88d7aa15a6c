#include "core/nodes/recordingsource/recording_source.hpp"

#include "core/nodes/csv_rows/csv_rows.hpp"
#include "core/nodes/csv_rows/line_pace.hpp"

#include <algorithm>
#include <cmath>

using executor::LogLevel;

bool RecordingSource::initCsv() {
    if (file_name_.empty()) {
        log(LogLevel::ERROR, "CSV fileName is empty");
        return false;
    }
    csv_stream_ = std::make_unique<std::ifstream>();
    if (const std::string why = wek::nodes::openRegularFile(file_name_, *csv_stream_); !why.empty()) {
        csv_stream_.reset();
        log(LogLevel::ERROR, "Failed to open CSV file", {{"fileName", file_name_}, {"error", why}});
        return false;
    }
    // Every start replays the file from its first row.
    csv_table_.clear();
    channels_ = 0;

    auto keep = [this](const std::string& line) {
        csv_table_.push_back(wek::nodes::parseCsvRow(line));
        if (channels_ == 0) channels_ = static_cast<int32_t>(csv_table_.back().size()) - 1;
    };
    using wek::nodes::CsvLine;
    std::string line;
    std::size_t lineNumber = 1;
    CsvLine read = wek::nodes::readCsvLine(*csv_stream_, line);
    if (read == CsvLine::Read && wek::nodes::isNumericCsvLine(line)) keep(line);
    while (read == CsvLine::Read && csv_table_.size() < kMaxCsvRows) {
        read = wek::nodes::readCsvLine(*csv_stream_, line);
        ++lineNumber;
        if (read == CsvLine::Read && !line.empty()) keep(line);
    }
    if (read == CsvLine::TooLong) {
        log(LogLevel::ERROR, "CSV line too long",
            {{"fileName", file_name_},
             {"line", lineNumber},
             {"error", wek::nodes::csvLineTooLongText(file_name_, lineNumber)}});
        csv_table_.clear();
        return false;
    }

    double inferredHz = 0.0;
    const std::size_t rows = csv_table_.size();
    if (rows >= 6) {
        const std::size_t g = std::min<std::size_t>(rows - 1, 1000);
        const double step = (csv_table_[g].back() - csv_table_[0].back()) / static_cast<double>(g);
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
    cursor_ = 0;
    log(LogLevel::INFO, "CSV file loaded",
        {{"rows", static_cast<int32_t>(rows)}, {"channels", channels_}, {"inferredHz", inferredHz},
         {"samplesPerBatch", samples_per_batch_}});
    return true;
}

void RecordingSource::intervalLoopCsv() {
    log(LogLevel::INFO, "CSV interval loop started");
    const auto rows = static_cast<int32_t>(csv_table_.size());
    const int32_t channels = std::max(channels_, 0);
    wek::nodes::LinePace pace(samples_per_batch_);
    while (running_.isSet()) {
        if (cursor_ >= rows) {
            log(LogLevel::INFO, "CSV EOF reached");
            break;
        }
        const int32_t whole = pace.next();
        if (whole == 0) {  // a file slower than one line per interval
            if (!pause()) break;
            continue;
        }
        const int32_t n = std::min(rows - cursor_, whole);
        Matrix values(channels, std::vector<double>(n, 0.0));
        Matrix timestamps(channels, std::vector<double>(n, 0.0));
        for (int32_t k = 0; k < n; ++k) {
            const auto& row = csv_table_[cursor_ + k];
            // A row with too few fields leaves its column at zero.
            if (channels < 1 || row.size() <= static_cast<std::size_t>(channels)) continue;
            for (int32_t c = 0; c < channels; ++c) {
                values[c][k] = row[c];
                timestamps[c][k] = row.back();
            }
        }
        cursor_ += n;
        emit(std::move(values), std::move(timestamps));
        if (!pause()) break;
    }
    log(LogLevel::INFO, "CSV interval loop finished");
}

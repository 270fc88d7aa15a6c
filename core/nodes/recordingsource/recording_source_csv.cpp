#include "core/nodes/recordingsource/recording_source.hpp"

#include "core/nodes/shared/csv_rows/line_pace.hpp"

#include <algorithm>
#include <cmath>

using executor::LogLevel;
using wek::nodes::CsvRowReader;

bool RecordingSource::initCsv() {
    if (file_name_.empty()) {
        log(LogLevel::ERROR, "CSV fileName is empty");
        return false;
    }
    // Every start replays the file from its first row.
    channels_ = 0;
    if (!csv_.open(file_name_, kCsvRowsAhead, kCsvStartBytes)) return false;
    const auto& rows = csv_.reader()->ahead();
    channels_ = csv_.reader()->channels();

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
    CsvRowReader& input = *csv_.reader();
    while (running_.isSet()) {
        if (input.atEnd()) {
            input.flushSkipReport();
            csv_.logReadFailure();
            log(LogLevel::INFO, "CSV EOF reached", {{"rows", input.rowsTaken()}, {"skippedRows", input.skipped()}});
            break;
        }
        const int32_t whole = pace.next();
        if (whole == 0) {  // a file slower than one line per interval
            if (!pause()) break;
            continue;
        }
        emit(csv_.take(channels, whole));
        if (!pause()) break;
    }
    log(LogLevel::INFO, "CSV interval loop finished");
}

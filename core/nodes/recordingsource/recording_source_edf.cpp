/*
 * Opens a file with EDFlib and replays it in blocks of up to kSamplesPerRead samples per signal.
 * initEdf runs during the start and leaves the handle, the signal rates and a zeroed sample
 * counter for intervalLoopEdf on the emission thread. EDFlib keeps a read position for each
 * signal, so successive reads walk through the file. Timestamps are computed from the counter and
 * the rate, not read from the file.
 */
#include "core/nodes/recordingsource/recording_source.hpp"

#include "core/nodes/shared/csv_rows/regular_file.hpp"
#include "core/recording/process_registry.hpp"

#include "core/nodes/filter_settings.hpp"

#include <cmath>
#include <string>

using executor::LogLevel;

bool RecordingSource::initEdf() {
    if (file_name_.empty()) {
        log(LogLevel::ERROR, "EDF fileName is empty");
        return false;
    }
    // EDFlib's own open would wait on a FIFO for a writer that never comes.
    if (const std::string why = wek::nodes::regularFileProblem(file_name_); !why.empty()) {
        log(LogLevel::ERROR, "Failed to open EDF file", {{"fileName", file_name_}, {"error", why}});
        return false;
    }
    {
        // EDFlib's table of open files is one per process, shared with the recording writers.
        std::lock_guard files(ws_utils::edflib_files_mutex());
        edf_handle_ = edfopen_file_readonly(file_name_.c_str(), &edf_header_, EDFLIB_READ_ANNOTATIONS);
    }
    // On a failed open EDFlib puts its error code in filetype. The handle goes back to -1, the
    // value for no open file.
    if (edf_handle_ < 0) {
        edf_handle_ = -1;
        log(LogLevel::ERROR, "Failed to open EDF file",
            {{"fileName", file_name_},
             {"error", "EDFlib cannot read it (error " + std::to_string(edf_header_.filetype) + "): " + file_name_}});
        return false;
    }
    signal_count_ = edf_header_.edfsignals;
    signal_rates_.assign(static_cast<std::size_t>(std::max(signal_count_, 0)), 0.0);
    const long long duration = edf_header_.datarecord_duration;
    // The duration counts units of 100 ns. A record of 5,000,000 units lasts 0.5 s, so 128 samples
    // in it give 256 Hz. A duration of 0 is taken as one second.
    const double seconds = duration > 0 ? static_cast<double>(duration) / EDFLIB_TIME_DIMENSION : 1.0;
    // The rate the file gives, unrounded: a 333.33 Hz signal rounded to 333 drifts 3.6 s an hour.
    for (int32_t i = 0; i < signal_count_; ++i)
        signal_rates_[i] = static_cast<double>(edf_header_.signalparam[i].smp_in_datarecord) / seconds;
    // A block holds as many samples of every signal: signals of other rates would end with the
    // slowest, their other samples never replayed.
    for (int32_t i = 1; i < signal_count_; ++i) {
        // All signals share the record duration, so equal counts mean equal rates, compared
        // without rounding.
        if (edf_header_.signalparam[i].smp_in_datarecord == edf_header_.signalparam[0].smp_in_datarecord) continue;
        std::string rates;
        for (int32_t j = 0; j < signal_count_; ++j) {
            std::string label = edf_header_.signalparam[j].label;
            // For a label of blanks alone the search gives npos, and npos + 1 wraps to 0, which
            // erases it whole.
            label.erase(label.find_last_not_of(' ') + 1);  // the header pads it with blanks
            rates += (j ? ", " : "") + label + " " +
                     wek::nodes::settingText(signal_rates_[j]) + " Hz";
        }
        log(LogLevel::ERROR, "EDF signals differ in rate",
            {{"fileName", file_name_},
             {"error", "the recording source replays files whose signals share one rate, not " + rates + ": " +
                           file_name_}});
        // The handle is still open here; onStart closes it when it gets false.
        return false;
    }
    sample_counter_ = 0;
    log(LogLevel::INFO, "EDF file opened", {{"signals", signal_count_}});
    return true;
}

void RecordingSource::intervalLoopEdf() {
    if (edf_handle_ < 0) {
        log(LogLevel::ERROR, "EDF handle invalid, cannot start loop");
        return;
    }
    log(LogLevel::INFO, "EDF interval loop started", {{"signals", signal_count_}});
    std::vector<std::vector<double>> buffers(signal_count_, std::vector<double>(kSamplesPerRead));
    bool ended = false;
    while (running_.isSet()) {
        // Becomes the smallest count read in this pass. With 60 samples per signal the blocks hold
        // 25, 25 and 10, and the next read returns 0 and ends the loop.
        int32_t b = kSamplesPerRead;
        for (int32_t i = 0; i < signal_count_ && !ended; ++i) {
            const int got = edfread_physical_samples(edf_handle_, i, kSamplesPerRead, buffers[i].data());
            if (got < 0)
                ended = true;
            else
                b = std::min(b, got);
        }
        if (ended || b <= 0) {
            ended = true;
            break;
        }
        Matrix values(signal_count_, std::vector<double>(b));
        Matrix timestamps(signal_count_, std::vector<double>(b));
        for (int32_t i = 0; i < signal_count_; ++i) {
            // Avoids a division by zero for a signal without a rate.
            const double r = signal_rates_[i] > 0 ? signal_rates_[i] : 1.0;
            for (int32_t k = 0; k < b; ++k) {
                values[i][k] = buffers[i][k];
                // Milliseconds from the start of the replay: at 250 Hz, counter 25 and k 5 give 30
                // * 1000 / 250 = 120. Computing from the whole count keeps rounding errors from
                // adding up.
                timestamps[i][k] = static_cast<double>(sample_counter_ + static_cast<uint64_t>(k)) * 1000.0 / r;
            }
        }
        sample_counter_ += static_cast<uint64_t>(b);
        emit(std::move(values), std::move(timestamps));
        if (!pause()) break;
    }
    // Still false when a stop ended the loop.
    if (ended) log(LogLevel::INFO, "EDF EOF reached");
    log(LogLevel::INFO, "EDF interval loop finished");
}

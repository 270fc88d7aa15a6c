/*
 * Replays the rows of a CSV file as timed sample blocks from a thread of its own. The first start
 * runs setup, which opens the file and turns the mean timestamp step of the rows read ahead into a
 * number of rows per interval; intervalLoop then waits, asks the pace how many rows are due and
 * has streamNext send them. running_ tells the loop to end, and loop_ended_ tells a later start
 * that the old thread can be joined. Setup finishes before the thread is created, so the loop sees
 * its results without a lock.
 */
#include "core/nodes/csvsource/csv_source.hpp"

#include "core/nodes/unknown_settings.hpp"
#include "core/nodes/shared/csv_rows/line_pace.hpp"

#include <chrono>
#include <cmath>

using executor::LogLevel;
using nlohmann::json;

CsvSource::~CsvSource() {
    log(LogLevel::INFO, "CsvSource destructor called");
    // Stops and joins the thread; destroying a std::thread that is still joinable would terminate
    // the process.
    onShutdown();
}

void CsvSource::onData(const Packet&) { log(LogLevel::DEBUG, "Received data (ignoring)"); }

void CsvSource::onSignal(const std::string& signal, const json& args) {
    // Invalid UTF-8 in the arguments is replaced, because a strict dump would throw on it.
    log(LogLevel::INFO, "Signal received",
        {{"signal", signal}, {"args", args.dump(-1, ' ', false, json::error_handler_t::replace)}});
    wek::nodes::warnUnknownSignal(*this, signal);
}

void CsvSource::setup() {
    std::string fileName;
    int32_t interval = 0;
    // The name is read first, so a bad interval still leaves a usable file name and only falls
    // back to 50 ms. Returning early from setup leaves loaded_ false, and the next start tries
    // again.
    try {
        if (config_.is_object() && config_.contains("fileName")) fileName = config_["fileName"].get<std::string>();
        if (config_.is_object() && config_.contains("streamIntervalInMs"))
            interval = config_["streamIntervalInMs"].get<int32_t>();
    } catch (const std::exception& e) {
        log(LogLevel::WARNING, "Exception reading config", {{"error", e.what()}});
        interval = 0;
    }
    if (fileName.empty()) {
        log(LogLevel::ERROR, "fileName is empty in config");
        return;
    }
    log(LogLevel::INFO, "Attempting to open file", {{"fileName", fileName}});
    if (!replay_.open(fileName, kRowsAhead, kStartBytes)) return;
    const auto& rows = replay_.reader()->ahead();
    has_header_ = replay_.reader()->hasHeader();
    channels_ = replay_.reader()->channels();
    log(LogLevel::INFO, "Read data rows during setup", {{"rows", static_cast<int32_t>(rows.size())}});

    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // A backwards jump is left out rather than lowering the mean.
        const double step = rows[i].back() - rows[i - 1].back();
        // The last column is taken as the time in microseconds. Times 0, 4000, 8000, 2000, 6000
        // give three forward steps of 4000 and a mean of 4000; the jump back counts in neither sum
        // nor count.
        if (step > 0.0) {
            sum += step;
            ++count;
        }
    }
    mean_step_us_ = count > 0 ? sum / count : 0.0;
    stream_interval_ms_ = interval > 0 ? interval : 50;
    // A mean of zero or of a second and more is replaced by 4000 for pacing only; 50 ms then gives
    // 12.5 rows per interval. The cap of 1e9 keeps the row count within int32_t.
    const double step = mean_step_us_ > 0.0 && mean_step_us_ < 1e6 ? mean_step_us_ : 4000.0;
    // Kept exact, a fraction carried to the next blocks: rounding would replay at another rate.
    samples_per_interval_ = std::min(stream_interval_ms_ * 1000.0 / step, 1e9);
    log(LogLevel::DEBUG, "Calculated average timestamp difference", {{"avgDiffMicroseconds", mean_step_us_}});
    loaded_ = true;
    log(LogLevel::INFO, "Setup complete",
        {{"samples", static_cast<int32_t>(rows.size())}, {"channels", channels_}, {"hasHeader", has_header_},
         {"computedStreamIntervalMs", stream_interval_ms_}, {"avgTimestampDiffMicroseconds", mean_step_us_},
         {"originalSamplingIntervalMicroseconds", mean_step_us_}, {"samplesPerInterval", samples_per_interval_}});
}

void CsvSource::onStart() {
    log(LogLevel::INFO, "CsvSource started");
    if (emission_thread_.joinable()) {
        // One emission thread: a start while it runs only warns; one that ended is joined first.
        if (!loop_ended_) {
            log(LogLevel::WARNING, "onStart called but already running");
            return;
        }
        // A thread whose loop ended by itself is still joinable, and assigning a new one over it
        // would terminate the process.
        emission_thread_.join();
    }
    running_.set();
    if (!loaded_) setup();
    // Reset before the thread exists; done afterwards, it could wipe out the mark of a loop that
    // ended at once.
    loop_ended_ = false;
    try {
        emission_thread_ = std::thread(&CsvSource::intervalLoop, this);
    } catch (...) {
        running_.clear();
        loop_ended_ = true;
        throw;
    }
}

void CsvSource::onStop() {
    log(LogLevel::INFO, "CsvSource stopped");
    running_.clear();
    // Waits for a block that is being sent, so a stop must not come from the emission thread
    // itself.
    if (emission_thread_.joinable()) emission_thread_.join();
}

void CsvSource::onShutdown() {
    log(LogLevel::INFO, "CsvSource shutdown");
    onStop();
}

void CsvSource::intervalLoop() {
    const int32_t wait = stream_interval_ms_ > 0 ? stream_interval_ms_ : 50;
    log(LogLevel::INFO, "CSV interval loop started",
        {{"streamIntervalInMs", wait}, {"samplesPerInterval", samples_per_interval_},
         {"originalSamplingIntervalMicroseconds", mean_step_us_}});
    wek::nodes::LinePace pace(samples_per_interval_);
    while (running_.isSet()) {
        if (!running_.pause(std::chrono::milliseconds(wait))) break;
        auto* input = replay_.reader();
        // After a failed setup the thread ends here following one wait; the reader may then be
        // null, so loaded_ is tested before it is used.
        if (!loaded_ || input->atEnd()) {
            loop_ended_ = true;  // from here on a start joins this thread instead of warning
            if (loaded_) {
                input->flushSkipReport();
                replay_.logReadFailure();
            }
            log(LogLevel::INFO, "All samples streamed, stopping",
                {{"samples", input ? input->rowsTaken() : 0}, {"skippedRows", input ? input->skipped() : 0}});
            break;
        }
        // With less than one row per interval, say 0.25, many waits yield zero and send nothing.
        if (const int32_t n = pace.next(); n > 0) streamNext(n);
    }
    log(LogLevel::INFO, "CSV interval loop finished");
    loop_ended_ = true;
}

void CsvSource::streamNext(int32_t n) {
    // A negative channel count would become a huge size in the cast, so it is raised to zero
    // first.
    SampleBlock block = replay_.take(static_cast<std::size_t>(std::max(channels_, 0)), n);
    const Matrix& values = block["values"];
    if (values.empty() || values[0].empty()) return;
    // The block is moved out here, so the values reference above must not be used afterwards.
    sendPacketToAllOutputs(Packet(std::in_place_index<kSampleBlockIndex>, std::move(block)));
}

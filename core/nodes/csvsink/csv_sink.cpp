/*
 * Records sample blocks to a CSV file between a start and a stop signal. onSignal takes the file
 * mutex and runs startRecording or stopRecording; a start claims the path and attaches the output
 * to the claimed descriptor, and onData passes each usable block to writeBlock, which formats it
 * into the output's buffer under the same mutex. Lost blocks, values of uneven channels and
 * unusable packets are counted separately and reported through the log. The private methods that
 * start, stop and close expect the mutex to be held already; it is not recursive, so they must not
 * lock it.
 */
#include "core/nodes/csvsink/csv_sink.hpp"

#include "core/nodes/unknown_settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <variant>

using nlohmann::json;

// The console switch the plug-in exports.
extern "C" bool g_enable_logging;

namespace {

constexpr const char* kDefaultFileName = "recording.csv";

// "[CsvSink] " + text, on standard output while the exported switch is on.
void trace(const std::string& text) {
    if (g_enable_logging) {
        std::printf("[CsvSink] [CsvSink] %s\n", text.c_str());
        // Flushed so that the line shows at once even when standard output is a pipe or a file.
        std::fflush(stdout);
    }
}

}  // namespace

// Members are initialised in the order the class declares them, so ragged takes the clock before
// unwritable moves it away; declaring unwritable ahead of ragged would hand ragged a moved-from
// clock. The callbacks capture this, which ties both loss counters to this object. Write losses
// are logged as errors whatever their level, while ragged ones keep the difference between warning
// and error.
CsvSink::CsvSink(wek::ReportClock clock)
    : loss([this](ws_utils::WriterLogLevel, const std::string& message, const std::string& detail) {
          log(executor::LogLevel::ERROR, message, {{"error", detail}});
      }),
      ragged(
          [this](ws_utils::WriterLogLevel level, const std::string& message, const std::string& detail) {
              log(level == ws_utils::WriterLogLevel::Error ? executor::LogLevel::ERROR : executor::LogLevel::WARNING,
                  message, {{"error", detail}});
          },
          clock),
      unwritable(std::move(clock)) {}

CsvSink::~CsvSink() {
    log(executor::LogLevel::INFO, "CsvSink destructor called");
    // Within a destructor this call resolves to the class's own onShutdown. It closes a file that
    // is still being recorded; after an earlier shutdown fileOpen is false, so nothing is closed
    // twice.
    onShutdown();
}

void CsvSink::onStart() {
    log(executor::LogLevel::INFO, "CsvSink started");
}

void CsvSink::onStop() {
    log(executor::LogLevel::INFO, "CsvSink stopped");
    // Reports the drops the periodic warning has not yet covered: with 120 in all and 100 at the
    // last report, 20 are logged here. The recording itself is left open, as only RECORD_STOP or a
    // shutdown closes the file.
    const auto total = unwritable.total();
    const auto reported = unwritableReported.load();
    if (total > reported) reportUnwritable(total - reported);
}

void CsvSink::onShutdown() {
    log(executor::LogLevel::INFO, "CsvSink shutdown");
    std::lock_guard<std::mutex> lock(fileMutex);
    if (isRecording && fileOpen) {
        closeFile();
        log(executor::LogLevel::INFO, "Closed file stream during shutdown");
    }
    claim.release();
}

// The order matters: buffered text is flushed before the output ends, and the claim is released
// before the failure text is read, so that an error on closing is part of the final "Recording
// incomplete" entry. errno is read directly after the release, before another call can overwrite
// it.
void CsvSink::closeFile() {
    output.flush();
    output.end();
    fileOpen = false;
    ragged.finish();
    if (!claim.release()) loss.finish_failed(std::string("closing failed: ") + std::strerror(errno));
    const std::string failure = loss.failure();
    if (!failure.empty()) {
        log(executor::LogLevel::ERROR, "Recording incomplete", {{"fileName", openFileName}, {"error", failure}});
    }
}

std::string CsvSink::join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

void CsvSink::onData(const Packet& packet) {
    // A per-packet entry: built only when the host keeps DEBUG.
    if (nodeLogKept(executor::LogLevel::DEBUG)) log(executor::LogLevel::DEBUG, "Received data packet");
    const auto* block = std::get_if<SampleBlock>(&packet);
    if (block == nullptr) {
        // Unusable packets count even while nothing is being recorded, since the recording state
        // is first looked at in writeBlock.
        countUnwritable();
        return;
    }
    const auto values = block->find("values");
    const auto timestamps = block->find("timestamps");
    if (values == block->end() || timestamps == block->end()) {
        countUnwritable();
        return;
    }
    // An exception from formatting or buffering is logged here, so one bad block does not carry it
    // on to the sender of the packet.
    try {
        writeBlock(values->second, timestamps->second);
    } catch (const std::exception& e) {
        log(executor::LogLevel::ERROR, "Error processing data", {{"error", e.what()}});
    }
}

void CsvSink::countUnwritable() {
    if (const auto since = unwritable.count()) reportUnwritable(*since);
}

void CsvSink::reportUnwritable(std::uint64_t sinceLastReport) {
    const auto total = unwritable.total();
    // Remembered so that onStop can work out how many drops came after this report.
    unwritableReported = total;
    log(executor::LogLevel::WARNING, "Packets dropped: not a SampleBlock with \"values\" and \"timestamps\"",
        {{"dropped", total}, {"droppedSinceLastReport", sinceLastReport}});
}

// No terminator is written, so callers need the returned length. The longest finite double takes
// 317 characters here (sign, 309 digits, point, six decimals), well within kNumberChars, which is
// why the conversion's error code is not looked at. The point is a dot in every locale, so a
// decimal comma cannot split a field.
std::size_t CsvSink::formatNumber(double value, char* out) {
    // Fixed notation at six decimals is what std::to_string gives, nan and inf included.
    const auto result = std::to_chars(out, out + kNumberChars, value, std::chars_format::fixed, 6);
    return static_cast<std::size_t>(result.ptr - out);
}

void CsvSink::writeBlock(const Matrix& values, const Matrix& timestamps) {
    std::lock_guard<std::mutex> lock(fileMutex);
    // Tested under the lock, so a stop cannot close the file between this check and the writing.
    // fileOpen is needed as well because onShutdown closes the file and leaves isRecording set.
    if (!isRecording || !fileOpen || values.empty()) {
        return;
    }
    // A line holds a value of every channel: what only some channels have is counted instead.
    const ws_utils::RaggedRows shape = ws_utils::ragged_rows(values);
    ragged.lost(shape.dropped);
    // Every channel is indexed up to this count below, so it must not exceed the length of the
    // shortest one.
    const std::size_t samples = shape.lines;
    if (samples == 0) return;
    std::string& out = output.text();
    char number[kNumberChars];
    for (std::size_t i = 0; i < samples; ++i) {
        for (const auto& channel : values) {
            out.append(number, formatNumber(channel[i], number));
            out.push_back(',');
        }
        if (!timestamps.empty() && i < timestamps.front().size()) {
            out.append(number, formatNumber(timestamps.front()[i], number));
        } else {
            out.push_back('0');
        }
        out.push_back('\n');
    }
    // Called once per block, after its last line is complete, so the output is told of whole lines
    // only.
    output.end_block();
}

void CsvSink::onSignal(const std::string& signal, const json& args) {
    log(executor::LogLevel::INFO, "Signal received", {{"signal", signal}, {"args", args.dump()}});
    trace("onSignal called: signal=" + signal + ", args=" + args.dump());
    try {
        // Held for the whole start or stop, so no block can be written while the file is being
        // opened or closed.
        std::lock_guard<std::mutex> lock(fileMutex);
        trace("Acquired file mutex lock");
        trace(std::string("Current recording state: isRecording=") + (isRecording ? "true" : "false"));
        if (signal == "RECORD_START" || signal == "RECORD_STOP") {
            // The file comes from the configuration: a "fileName" here would be ignored unsaid.
            wek::nodes::warnUnknownSignalArguments(*this, signal, args, {});
        }
        if (signal == "RECORD_START") {
            startRecording();
        } else if (signal == "RECORD_STOP") {
            stopRecording();
        } else {
            log(executor::LogLevel::WARNING, "Unknown signal received", {{"signal", signal}});
            trace("WARNING: Unknown signal received: " + signal);
            trace("Unknown signal handling completed");
            trace("Releasing file mutex lock");
        }
    } catch (const std::exception& e) {
        log(executor::LogLevel::ERROR, "Critical error in onSignal", {{"error", e.what()}, {"signal", signal}});
        trace(std::string("CRITICAL ERROR in onSignal: ") + e.what());
    } catch (...) {
        log(executor::LogLevel::ERROR, "Critical error in onSignal", {{"error", "Unknown exception"}, {"signal", signal}});
        trace("CRITICAL ERROR in onSignal: Unknown exception");
    }
}

// A start that fails returns with isRecording still false, so blocks go on being ignored and a
// later RECORD_START can try again. A second start during a recording leaves the open file
// untouched.
void CsvSink::startRecording() {
    trace("Processing RECORD_START signal");
    if (isRecording) {
        log(executor::LogLevel::WARNING, "Recording already in progress, ignoring RECORD_START signal");
        trace("WARNING: Recording already in progress, ignoring RECORD_START signal");
        trace("RECORD_START completed (already recording)");
        return;
    }
    std::string fileName;
    try {
        fileName = configuredFileName();
    } catch (const std::exception& e) {
        log(executor::LogLevel::ERROR, "Exception accessing config", {{"error", e.what()}});
        trace(std::string("ERROR: Exception accessing config: ") + e.what());
        trace("RECORD_START failed (config access)");
        return;
    }
    trace("File name to use: " + fileName);
    trace("File path: " + fileName);
    try {
        // A bare name such as a.csv has an empty parent and needs no directory, while
        // out/day/a.csv has out/day created. Directories that already exist are not an error.
        const std::filesystem::path parent = std::filesystem::path(fileName).parent_path();
        if (!parent.empty()) {
            trace("Creating parent directories: " + parent.string());
            std::error_code error;
            std::filesystem::create_directories(parent, error);
            if (error) {
                log(executor::LogLevel::ERROR, "Failed to create directories",
                    {{"error", error.message()}, {"fileName", fileName}});
                trace("ERROR: Failed to create directories: " + error.message());
                trace("RECORD_START failed (directory creation)");
                return;
            }
            trace("Parent directories created successfully");
        } else {
            trace("No parent path, using current directory");
        }
        // Claimed before it is truncated: a file another writer holds stays whole.
        trace("Opening file for writing: " + fileName);
        bool opened = false;
        try {
            // Failure comes in two forms: an exception is treated as the file being in use, and
            // false as a file that could not be opened, with the reason in claim.failure().
            opened = claim.acquire(fileName);
        } catch (const std::exception& e) {
            log(executor::LogLevel::ERROR, e.what(), {{"fileName", fileName}});
            trace(std::string("ERROR: ") + e.what());
            trace("RECORD_START failed (file in use)");
            return;
        }
        // Both counters start afresh for the new file before any block can reach it, so losses of
        // an earlier recording are not blamed on this one.
        loss.reset(fileName);
        ragged.reset(fileName);
        if (!opened || !output.begin(claim.fd())) {
            // Taken before the claim is abandoned, since that call could change errno or the
            // stored reason.
            const std::string why = opened ? std::string(std::strerror(errno)) : claim.failure();
            claim.abandon();
            log(executor::LogLevel::ERROR, "Failed to open file for writing", {{"fileName", fileName}, {"error", why}});
            trace("ERROR: Failed to open file for writing: " + fileName);
            trace("RECORD_START failed (file open)");
            return;
        }
        fileOpen = true;
        openFileName = fileName;
        // Set only once the output is attached and the name is stored; from the next unlock on,
        // writeBlock accepts blocks.
        isRecording = true;
        log(executor::LogLevel::INFO, "Started recording", {{"fileName", fileName}});
        trace("File opened successfully");
        trace("Recording state set to true");
        trace("RECORD_START completed successfully");
        trace("Releasing file mutex lock");
    } catch (const std::exception& e) {
        log(executor::LogLevel::ERROR, "Exception opening file", {{"error", e.what()}, {"fileName", fileName}});
        trace(std::string("ERROR: Exception opening file: ") + e.what());
        trace("RECORD_START failed (exception)");
    }
}

std::string CsvSink::configuredFileName() {
    if (!config_.is_object() || !config_.contains("fileName")) {
        trace(std::string("Config is null or doesn't contain fileName, using default: ") + kDefaultFileName);
        return kDefaultFileName;
    }
    const json& setting = config_.at("fileName");
    if (setting.is_string()) return setting.get<std::string>();
    // Kept for stored configurations, but said: the file lands in the working directory.
    std::error_code error;
    // The absolute path serves the warning alone, to show where the file will land; if it cannot
    // be found out, the bare name is logged. The relative name is what the caller gets.
    const auto written = std::filesystem::absolute(kDefaultFileName, error);
    log(executor::LogLevel::WARNING, "Setting \"fileName\" must be a string; recording to recording.csv",
        {{"setting", "fileName"},
         {"expectedType", "string"},
         {"fileName", error ? std::string(kDefaultFileName) : written.string()}});
    trace(std::string("WARNING: fileName is not a string, using default: ") + kDefaultFileName);
    return kDefaultFileName;
}

void CsvSink::stopRecording() {
    trace("Processing RECORD_STOP signal");
    if (!isRecording) {
        log(executor::LogLevel::WARNING, "No recording in progress, ignoring RECORD_STOP signal");
        trace("WARNING: No recording in progress, ignoring RECORD_STOP signal");
        trace("RECORD_STOP completed (not recording)");
        return;
    }
    trace("Recording is active, stopping...");
    trace(std::string("Checking outputStream: ") + (fileOpen ? "exists" : "null"));
    try {
        // False when onShutdown has already closed the file; then only the claim and the recording
        // flag are left to reset.
        if (fileOpen) {
            trace("File stream is open, closing...");
            log(executor::LogLevel::INFO, "Stopped recording and closed file");
            closeFile();
            trace("File stream closed");
            trace("File stream reset");
        } else {
            trace("WARNING: Output stream is null or not open");
        }
        claim.release();
        // Cleared after the close, and still under the caller's lock, so a new start sees either a
        // running recording or a finished one.
        isRecording = false;
        trace("Recording state set to false");
        trace("RECORD_STOP completed successfully");
        trace("Releasing file mutex lock");
    } catch (const std::exception& e) {
        log(executor::LogLevel::ERROR, "Exception closing file", {{"error", e.what()}});
        trace(std::string("ERROR: Exception closing file: ") + e.what());
        trace("RECORD_STOP completed with error");
    }
}

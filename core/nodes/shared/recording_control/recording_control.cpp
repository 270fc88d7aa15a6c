#include "core/nodes/shared/recording_control/recording_control.hpp"

#include "core/recording/csv_file_writer.hpp"
#include "core/recording/edf_file_writer.hpp"
#include "core/nodes/unknown_settings.hpp"

#include <stdexcept>

namespace wek::nodes {

using executor::LogLevel;
using nlohmann::json;

namespace {

// The base name must stay inside its folder and name a file: not empty (that would write
// ".csv"), no separator, no NUL, not "." or "..".
void checkPlainName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw std::invalid_argument(
            "fileName must be a plain file name, not " +
            executor::boundedLogText(json(name).dump(-1, ' ', false, json::error_handler_t::replace), 256));
}

}  // namespace

RecordingControl::RecordingControl(Node& node, RecordingOptions options) : node_(node), options_(std::move(options)) {}

RecordingControl::~RecordingControl() { stopRecordingThread(); }

void RecordingControl::log(LogLevel level, const std::string& text, const json& context) {
    if (!text.empty()) node_.log(level, text, context);
}

std::unique_ptr<ws_utils::IWriter> RecordingControl::makeWriter(bool edf) {
    // The writer's own messages belong in this node's log, not in a process log file.
    ws_utils::WriterLog log = [this](ws_utils::WriterLogLevel level, const std::string& m, const std::string& detail) {
        // Called under the writer lock: what the open said is kept for the failure's record.
        if (opening_) open_said_ = detail.empty() ? m : m + ": " + detail;
        node_.log(level == ws_utils::WriterLogLevel::Error ? LogLevel::ERROR : LogLevel::WARNING, m,
                  detail.empty() ? json::object() : json{{"error", detail}});
    };
    if (!edf) return std::make_unique<ws_utils::CSVFileWriter>(std::move(log));
    return std::make_unique<ws_utils::EDFFileWriter>(std::move(log));
}

void RecordingControl::closeWriterLocked(bool report) {
    if (!writer_) return;
    const std::string path = writer_->data_path();
    writer_->close();
    const std::string failure = writer_->failure();
    writer_.reset();
    if (!report) return;
    log(LogLevel::INFO, options_.texts.stopped, {{"path", path}});
    // The recording is not what was asked for: the stop (or whatever ended it) must not read as a success.
    if (!failure.empty()) node_.log(LogLevel::ERROR, kIncomplete, {{"path", path}, {"error", failure}});
}

bool RecordingControl::handleSignal(const std::string& signal, const json& args) {
    if (signal == "RECORD_STOP") {
        log(LogLevel::INFO, options_.texts.processStop);
        warnUnknownSignalArguments(node_, signal, args, {});
        stopRecordingThread();
        return true;
    }
    if (signal != "RECORD_START") {
        warnUnknownSignal(node_, signal);
        return false;
    }
    // A misspelled argument ("fileformat") would otherwise record with its default unsaid.
    warnUnknownSignalArguments(node_, signal, args,
                               {"folderName", "fileName", "fileFormat", "metadata", "columns", "recordingId"});

    // Everything is read before the running recording is touched.
    const std::string folder = args.value("folderName", std::string("records"));
    const std::string fileName = args.value("fileName", std::string("recording"));
    const std::string format = args.value("fileFormat", std::string("csv"));
    const bool hasMetadata = args.is_object() && args.contains("metadata");
    const std::string metadata = hasMetadata ? args["metadata"].dump() : std::string("{}");
    json context = {{"folderName", folder}, {"fileName", fileName}, {"fileFormat", format}};
    if (options_.readRecordingId) context["recordingId"] = args.value("recordingId", std::string("default"));
    context["hasMetadata"] = hasMetadata;
    log(LogLevel::INFO, options_.texts.processStart, context);
    checkPlainName(fileName);

    if (format == "csv") {
        std::optional<std::vector<std::string>> columns;
        if (args.contains("columns") && args["columns"].is_array())
            columns = args["columns"].get<std::vector<std::string>>();
        startRecordingThread(folder, "csv", fileName, metadata, false, std::move(columns));
    } else if (format == "edf") {
        startRecordingThread(folder, "edf", fileName, metadata, true, std::nullopt);
    } else {
        if (options_.onUnknownFormat) options_.onUnknownFormat(format);
        log(LogLevel::ERROR, options_.texts.unknownFormat, {{"fileFormat", format}});
    }
    return true;
}

void RecordingControl::startRecordingThread(const std::string& folder, const std::string& subFolder,
                                            const std::string& fileName, const std::string& metadata, bool edf,
                                            std::optional<std::vector<std::string>> columns) {
    stopRecordingThread();

    {
        std::unique_lock lock(writer_mutex_);
        writer_ = makeWriter(edf);
        log(LogLevel::INFO, edf ? options_.texts.createdEdf : options_.texts.createdCsv);
        bool opened = false;
        std::optional<std::string> caught;  // what a caught exception from open said
        open_said_.clear();
        opening_ = true;
        try {
            opened = writer_->open(folder, subFolder, fileName, metadata);
            opening_ = false;
        } catch (const std::exception& e) {
            opening_ = false;
            // No half-made recording stays behind: the next RECORD_START starts clean.
            writer_.reset();
            if (!options_.catchOpenErrors) throw;
            caught = e.what();
        } catch (...) {
            opening_ = false;
            writer_.reset();
            if (!options_.catchOpenErrors) throw;
            caught = "unknown exception";
        }
        if (!opened) {
            writer_.reset();
            lock.unlock();
            json context = {{"folderName", folder}, {"subFolder", subFolder}, {"fileName", fileName}, {"format", subFolder}};
            // The reply names why: the exception, else what the writer said (the field it refused).
            if (caught) {
                context["error"] = *caught;
            } else if (!open_said_.empty()) {
                context["error"] = open_said_;
            }
            log(LogLevel::ERROR, options_.texts.openFailed, context);
            return;
        }
        log(LogLevel::INFO, options_.texts.started,
            {{"path", writer_->data_path()}, {"format", edf ? "edf" : "csv"}, {"hasHeaderColumns", columns.has_value()}});
        if (columns && writer_->is_open()) {
            writer_->write_header(*columns);
            log(LogLevel::DEBUG, options_.texts.wroteHeader, {{"columnCount", static_cast<int32_t>(columns->size())}});
        }
    }

    recording_ = true;
    try {
        recording_thread_ = std::thread(&RecordingControl::recordingLoop, this);
    } catch (...) {
        // The file is open but nothing would ever write or close it.
        recording_ = false;
        std::lock_guard lock(writer_mutex_);
        writer_->close();
        writer_.reset();
        throw;
    }
}

void RecordingControl::stopRecordingThread() {
    if (recording_) {
        log(LogLevel::INFO, options_.texts.stopping);
        {
            // Cleared under the queue lock: the loop cannot miss the wake-up, and no producer
            // queues a block after the stop has begun.
            std::lock_guard lock(queue_mutex_);
            recording_ = false;
        }
        queue_cv_.notify_all();
        if (recording_thread_.joinable()) recording_thread_.join();
        {
            std::lock_guard lock(writer_mutex_);
            closeWriterLocked(/*report=*/true);
        }
        std::size_t dropped = 0;
        {
            std::lock_guard lock(queue_mutex_);
            dropped = record_queue_.size();
            record_queue_.clear();
        }
        if (dropped > 0)
            log(LogLevel::WARNING, options_.texts.clearedQueue, {{"queuedItems", static_cast<int32_t>(dropped)}});
        return;
    }
    if (recording_thread_.joinable()) recording_thread_.join();
    std::lock_guard lock(writer_mutex_);
    closeWriterLocked(/*report=*/false);
}

bool RecordingControl::enqueue(const Matrix& values, const Matrix& timestamps) {
    // Nearly every block comes while nothing records, and saying so needs no lock. A stop
    // clears the flag under the queue lock, so a block that finds it set looks again there.
    if (!recording_.load(std::memory_order_acquire)) return false;
    {
        std::lock_guard lock(queue_mutex_);
        if (!recording_) return false;
        record_queue_.emplace_back(values, timestamps);
        log(LogLevel::DEBUG, options_.texts.queued);
    }
    queue_cv_.notify_one();
    return true;
}

bool RecordingControl::writeDirect(const Matrix& values, const Matrix& timestamps) {
    std::lock_guard lock(writer_mutex_);
    if (!writer_ || !writer_->is_open()) return false;
    writer_->write(values, timestamps);
    return true;
}

void RecordingControl::recordingLoop() {
    log(LogLevel::INFO, options_.texts.threadStarted);
    int32_t writes = 0;
    for (;;) {
        std::pair<Matrix, Matrix> item;
        std::size_t remaining = 0;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return !recording_ || !record_queue_.empty(); });
            if (record_queue_.empty()) break;  // stopped and drained
            item = std::move(record_queue_.front());
            record_queue_.pop_front();
            remaining = record_queue_.size();
        }
        // The slot changes only while no recording thread runs.
        if (writer_ && writer_->is_open()) {
            writer_->write(item.first, item.second);
            ++writes;
            if (writes % 10 == 0)
                log(LogLevel::DEBUG, options_.texts.progress,
                    {{"writesCompleted", writes}, {"queueSize", static_cast<int32_t>(remaining)}});
        }
    }
    log(LogLevel::INFO, options_.texts.threadExiting, {{"totalWrites", writes}});
}

}  // namespace wek::nodes

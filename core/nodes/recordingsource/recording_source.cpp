/*
 * Runs a file replay on its own thread. onStart reads the configuration, opens the file and starts
 * intervalLoop, which waits for START if asked to and then sends blocks until the file ends or
 * running_ is cleared. The file and the settings are shared with that thread without a lock, so
 * they are set up before it starts and closed after it is joined. The end of the file leaves
 * running_ set: another start needs an onStop first.
 */
#include "core/nodes/recordingsource/recording_source.hpp"

#include "core/nodes/unknown_settings.hpp"
#include "core/recording/process_registry.hpp"

#include <chrono>

using executor::LogLevel;
using nlohmann::json;

// Destroying a std::thread that is still joinable ends the process, so the thread is joined here
// at the latest.
RecordingSource::~RecordingSource() {
    log(LogLevel::INFO, "RecordingSource destructor called");
    onShutdown();
}

void RecordingSource::onData(const Packet&) {}

void RecordingSource::onSignal(const std::string& signal, const json& args) {
    log(LogLevel::INFO, "Signal received",
        {{"signal", signal}, {"args", args.dump(-1, ' ', false, json::error_handler_t::replace)}});
    if (signal == "START") {
        // Releases a replay held for it; otherwise nothing to do.
        held_.clear();
        return;
    }
    wek::nodes::warnUnknownSignal(*this, signal);
}

// A missing key takes its default; a key of the wrong type makes value() throw, which onStart
// handles.
bool RecordingSource::initialize() {
    file_type_ = config_.value("fileType", std::string("csv"));
    file_name_ = config_.value("fileName", std::string());
    interval_ms_ = config_.value("streamIntervalInMs", 10);
    start_on_signal_ = config_.value("startOnSignal", false);
    log(LogLevel::INFO, "Initializing RecordingSource",
        {{"fileType", file_type_}, {"fileName", file_name_}, {"streamIntervalInMs", interval_ms_}});
    if (file_type_ == "csv") return initCsv();
    if (file_type_ == "edf") return initEdf();
    log(LogLevel::ERROR, "Unknown file type", {{"fileType", file_type_}});
    return false;
}

void RecordingSource::onStart() {
    log(LogLevel::INFO, "RecordingSource started");
    if (running_.isSet()) {
        log(LogLevel::WARNING, "onStart called but already running");
        return;
    }
    // Set before the thread exists: the replay loops leave as soon as they find it clear.
    running_.set();
    held_.clear();
    bool ok = false;
    try {
        ok = initialize();
    } catch (const std::exception& e) {
        // A configuration of the wrong type: the node must not stay "running" without a thread.
        running_.clear();
        closeFiles();
        log(LogLevel::ERROR, "Failed to initialize RecordingSource", {{"error", e.what()}});
        throw;
    }
    if (!ok) {
        log(LogLevel::ERROR, "Failed to initialize RecordingSource");
        running_.clear();
        // initEdf can refuse a file it has already opened.
        closeFiles();
        return;
    }
    // Set before the thread starts, or awaitStartSignal could find it clear and replay at once.
    if (start_on_signal_) held_.set();
    try {
        emission_thread_ = std::thread(&RecordingSource::intervalLoop, this);
    } catch (...) {
        running_.clear();
        closeFiles();
        throw;
    }
}

void RecordingSource::onStop() {
    log(LogLevel::INFO, "RecordingSource stopped");
    // running_ goes first: awaitStartSignal stops waiting once held_ is clear and then returns
    // running_. Both are cleared before the join, which would otherwise wait for START or the
    // file's end.
    running_.clear();
    held_.clear();
    if (emission_thread_.joinable()) emission_thread_.join();
    closeFiles();
}

void RecordingSource::onShutdown() {
    log(LogLevel::INFO, "RecordingSource shutdown");
    onStop();
}

void RecordingSource::closeFiles() {
    csv_.close();
    if (edf_handle_ >= 0) {
        // EDFlib's table of open files is one per process, shared with the recording writers.
        std::lock_guard files(ws_utils::edflib_files_mutex());
        edfclose_file(edf_handle_);
        edf_handle_ = -1;
    }
}

bool RecordingSource::awaitStartSignal() {
    if (!held_.isSet()) return running_.isSet();
    log(LogLevel::INFO, "Waiting for START to replay");
    // The signal clears the flag at once; the stop clears both.
    while (held_.isSet() && running_.isSet()) held_.pause(std::chrono::milliseconds(100));
    return running_.isSet();
}

void RecordingSource::intervalLoop() {
    if (!awaitStartSignal()) return;
    if (file_type_ == "csv")
        intervalLoopCsv();
    else if (file_type_ == "edf")
        intervalLoopEdf();
}

bool RecordingSource::pause() {
    return running_.pause(std::chrono::milliseconds(interval_ms_));
}

void RecordingSource::emit(Matrix values, Matrix timestamps) {
    emit(SampleBlock{{"values", std::move(values)}, {"timestamps", std::move(timestamps)}});
}

void RecordingSource::emit(SampleBlock block) {
    sendPacketToAllOutputs(Packet(std::in_place_index<kSampleBlockIndex>, std::move(block)));
}

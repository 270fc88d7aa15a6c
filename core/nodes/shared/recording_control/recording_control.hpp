#pragma once

#include "core/nodes/node.hpp"
#include "core/recording/i_writer.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wek::nodes {

// The messages of a node's recording log entries; an empty text writes no entry. A start that
// records nothing always says so, as an ERROR, so that the signal fails rather than being
// answered as if a recording had begun.
struct RecordingTexts {
    std::string processStart;   // RECORD_START read: folderName, fileName, fileFormat, [recordingId], hasMetadata
    std::string processStop;    // RECORD_STOP received
    std::string unknownFormat = "Unknown file format";  // fileFormat neither "csv" nor "edf": fileFormat
    std::string createdCsv;     // a CSV writer was put into the slot
    std::string createdEdf;     // an EDF writer was put into the slot
    std::string started;        // open succeeded: path, format, hasHeaderColumns
    std::string wroteHeader;    // DEBUG, columnCount
    // open failed: folderName, subFolder, fileName, format, and "error" for a caught exception
    std::string openFailed = "Failed to open recording file";
    std::string stopping;       // stop sequence begins
    std::string stopped;        // writer closed: path
    std::string clearedQueue;   // WARNING, queuedItems
    std::string threadStarted;  // recording thread begins
    std::string progress;       // DEBUG every 10 writes: writesCompleted, queueSize
    std::string threadExiting;  // recording thread ends: totalWrites
    std::string queued;         // DEBUG, logged under the queue lock for each queued block
};

struct RecordingOptions {
    RecordingTexts texts;
    // Read "recordingId" (a string, default "default") and report it in processStart.
    bool readRecordingId = false;
    // An open that throws records nothing and logs openFailed with the exception's message,
    // instead of leaving onSignal with the error.
    bool catchOpenErrors = false;
    // Called with the format before unknownFormat is logged (a node's console trace).
    std::function<void(const std::string& format)> onUnknownFormat;
};

// Recording on request for a node: "RECORD_START" opens a CSV or EDF writer and starts a
// recording thread, the node's data path queues its blocks (no file I/O on that path), and
// "RECORD_STOP" writes everything queued, joins the thread and closes the file.
class RecordingControl {
public:
    using Matrix = std::vector<std::vector<double>>;
    // ERROR logged when a recording ends with its file incomplete; "error" says what was lost.
    static constexpr const char* kIncomplete = "Recording incomplete";

    // node receives the log entries (its own log, also for the writers' messages).
    RecordingControl(Node& node, RecordingOptions options);
    ~RecordingControl();
    RecordingControl(const RecordingControl&) = delete;
    RecordingControl& operator=(const RecordingControl&) = delete;

    // Handles "RECORD_START" and "RECORD_STOP" (false for any other name). Bad arguments raise
    // the JSON library's type error, or std::invalid_argument for a "fileName" that is not a
    // plain name, before anything changes.
    bool handleSignal(const std::string& signal, const nlohmann::json& args);

    // Stops a running recording, then opens a new writer and starts its thread. An error from
    // open (unless caught by the options) or from starting the thread leaves no writer behind.
    void startRecordingThread(const std::string& folder, const std::string& subFolder, const std::string& fileName,
                              const std::string& metadata, bool edf, std::optional<std::vector<std::string>> columns);
    // Writes what is queued, joins the thread, closes the writer; safe in any state. A file
    // that could not be completed is an ERROR (kIncomplete) in the caller's call.
    void stopRecordingThread();

    // Producer side: copies the block into the queue while recording; false when not recording.
    bool enqueue(const Matrix& values, const Matrix& timestamps);
    // Writes straight into the open writer, under the writer lock; false when none is open.
    bool writeDirect(const Matrix& values, const Matrix& timestamps);
    bool isRecording() const { return recording_.load(); }

private:
    void recordingLoop();
    void log(executor::LogLevel level, const std::string& text, const nlohmann::json& context = {});
    std::unique_ptr<ws_utils::IWriter> makeWriter(bool edf);
    // Closes and destroys the writer in the slot (writer lock held); report: log its end.
    void closeWriterLocked(bool report);

    Node& node_;
    RecordingOptions options_;
    std::unique_ptr<ws_utils::IWriter> writer_;
    std::mutex writer_mutex_;
    // While a writer opens (under writer_mutex_): the last thing it said.
    bool opening_ = false;
    std::string open_said_;
    std::atomic<bool> recording_{false};
    std::thread recording_thread_;
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::pair<Matrix, Matrix>> record_queue_;
};

}  // namespace wek::nodes

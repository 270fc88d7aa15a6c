#pragma once

#include "core/nodes/node.hpp"
#include "core/recording/file_output.hpp"
#include "core/recording/path_claim.hpp"
#include "core/recording/ragged_rows.hpp"
#include "core/recording/write_loss.hpp"
#include "core/utils/counted_report.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Writes the SampleBlocks it receives into one plain CSV file ("fileName"), a line per sample:
// the channels' values, then the timestamp, between RECORD_START and RECORD_STOP.
class CsvSink : public Node {
public:
    // clock: where the once-a-second reports read the time (a test moves its own).
    explicit CsvSink(wek::ReportClock clock = {});
    ~CsvSink() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    static std::string join(const std::vector<std::string>& parts, const std::string& separator);
    // The value as std::to_string writes it ("%f": six digits after the point), into out
    // (kNumberChars at most); returns the length.
    static constexpr std::size_t kNumberChars = 400;
    static std::size_t formatNumber(double value, char* out);

private:
    void writeBlock(const Matrix& values, const Matrix& timestamps);
    void startRecording();
    void stopRecording();
    // The configured "fileName"; a value that is not a string records to the default, with a WARNING.
    std::string configuredFileName();
    // Writes out and closes the file (file mutex held); what was lost is logged as an ERROR.
    void closeFile();
    // Counts a packet that is no SampleBlock with "values" and "timestamps"; reports the count
    // at most once a second (and what is left at stop).
    void countUnwritable();
    void reportUnwritable(std::uint64_t sinceLastReport);

    std::atomic<bool> isRecording{false};
    bool fileOpen = false;
    std::string openFileName;
    ws_utils::PathClaim claim;  // no other writer, of this process or another, writes into this file
    ws_utils::WriteLoss loss;   // blocks that did not reach the file
    ws_utils::RaggedLoss ragged;  // values of ragged blocks no line can take
    ws_utils::FileOutput output{loss};
    std::mutex fileMutex;
    wek::CountedReport unwritable;
    std::atomic<uint64_t> unwritableReported{0};  // the total at the last report
};

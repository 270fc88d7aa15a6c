#pragma once

#include "core/nodes/node.hpp"
#include "core/recording/path_claim.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Writes the SampleBlocks it receives into one plain CSV file ("fileName"), a line per sample:
// the channels' values, then the timestamp, between RECORD_START and RECORD_STOP.
class CsvSink : public Node {
public:
    ~CsvSink() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    static std::string join(const std::vector<std::string>& parts, const std::string& separator);

private:
    void writeBlock(const Matrix& values, const Matrix& timestamps);
    void startRecording();
    void stopRecording();
    // Counts a packet that is no SampleBlock with "values" and "timestamps"; reports the count
    // at most once a second (and what is left at stop).
    void countUnwritable();
    void reportUnwritable();

    std::atomic<bool> isRecording{false};
    std::unique_ptr<std::ofstream> outputStream;
    ws_utils::PathClaim claim;  // no other writer of the process writes into this file
    std::mutex fileMutex;
    uint64_t unwritable = 0;           // on the data thread only
    uint64_t unwritableReported = 0;
    std::chrono::steady_clock::time_point lastUnwritableReport{};
};

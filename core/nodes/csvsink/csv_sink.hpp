#pragma once

#include "core/nodes/node.hpp"

#include <atomic>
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

    std::atomic<bool> isRecording{false};
    std::unique_ptr<std::ofstream> outputStream;
    std::mutex fileMutex;
};

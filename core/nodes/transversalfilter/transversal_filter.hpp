#pragma once

#include "core/filtering/filter_configs.hpp"
#include "core/filtering/multi_channel_filter_interface.hpp"
#include "core/nodes/node.hpp"
#include "core/nodes/packet_failures.hpp"
#include "core/nodes/shared/recording_control/recording_control.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Runs every block it receives through a chain of FIR banks (one per "filter_configs" entry) and
// sends the filtered block to all outputs; records the filtered blocks on request.
class TransversalFilter : public Node {
public:
    TransversalFilter();
    ~TransversalFilter() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Builds the chain from the configuration; detectedChannels is the row count of a block that
    // arrived before the chain existed, -1 when there is none. Reports only through the log.
    void setupFilters(int32_t detectedChannels);

    void startRecordingThread(const std::string& folder, const std::string& subFolder, const std::string& fileName,
                              const std::string& metadata, bool edf, std::optional<std::vector<std::string>> columns);
    void stopRecordingThread();

private:
    bool chainInitialised() const;
    // A packet the node failed on: counted, its ERROR at most once a second per message.
    void failed(const std::string& message, nlohmann::json context = nlohmann::json::object());
    std::vector<Filtering::TransversalFilterConfig> readRecords(int32_t channels, double rate);

    std::atomic<bool> started_{false};
    // Row count of a block the chain could not be built for since the last start (0: none).
    std::atomic<int32_t> refusedChannels_{0};
    std::vector<std::unique_ptr<Filtering::MultiChannelFilterInterface>> filters_;
    wek::nodes::RecordingControl recording_;
    wek::nodes::PacketFailures packet_failures_;
};

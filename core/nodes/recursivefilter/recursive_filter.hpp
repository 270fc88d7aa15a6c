#pragma once

#include "core/filtering/multi_channel_filter_interface.hpp"
#include "core/nodes/node.hpp"
#include "core/nodes/packet_failures.hpp"
#include "core/nodes/shared/recording_control/recording_control.hpp"
#include "core/utils/type_name.hpp"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Filters multichannel sample blocks through one bank of recursive (IIR) filters built from
// "filter_configs", and records the filtered blocks between RECORD_START and RECORD_STOP.
class RecursiveFilter : public Node {
public:
    RecursiveFilter();
    ~RecursiveFilter() override;
    void onData(const Packet& packet) override;
    void onShutdown() override;
    void onStart() override;
    void onStop() override;
    void onSignal(const std::string& signal, const nlohmann::json& args) override;

    // Builds the bank from the configuration; autoDetectedChannels (the row count of a block, or
    // -1 before any data) wins over "num_channels". Never throws: failures are logged and the
    // previous bank stays.
    void setupFilters(int32_t autoDetectedChannels);

private:
    // Runs body; a standard exception is a failed packet, message with "error" and "error_type",
    // anything else unknownMessage.
    template <class Body>
    void logFailures(const char* message, const char* unknownMessage, Body body) {
        try {
            body();
        } catch (const std::exception& e) {
            failed(message, {{"error", e.what()}, {"error_type", wek::utils::typeName(e)}});
        } catch (...) {
            failed(unknownMessage);
        }
    }
    // A packet the node failed on: counted, its ERROR at most once a second per message.
    void failed(const std::string& message, nlohmann::json context = nlohmann::json::object());
    void processPacket(const Packet& packet);
    bool hasBank();
    // An output block of an earlier call, or an empty one; and back once it has been emitted.
    SampleBlock takeSpareBlock();
    void giveBackBlock(SampleBlock&& block);
    static constexpr std::size_t kSpareBlocks = 2;
    static constexpr std::size_t kMaxSpareValues = std::size_t{1} << 16;

    std::atomic<bool> running_{false};
    // Row count of a block the bank could not be built for since the last start (0: none).
    std::atomic<int32_t> refusedChannels_{0};
    // onStart may rebuild the bank while a block is being filtered: the pointer and the bank's
    // use are guarded.
    std::mutex filter_mutex_;
    std::unique_ptr<Filtering::MultiChannelMultiFilterInterface> filter_;
    wek::nodes::RecordingControl recording_;
    wek::nodes::PacketFailures packet_failures_;
    std::mutex spare_mutex_;
    std::vector<SampleBlock> spare_blocks_;
};

// Test-only source node: after onStart it emits, from its own thread, the packets listed in its
// "packets" setting (each in the {"type", "value"} form of packetFromJson), then logs
// "Spectra sent".
#include "core/nodes/packet_json.hpp"
#include "core/nodes/plugin_export.hpp"

#include <thread>

namespace {

class SpectrumSource : public Node {
public:
    ~SpectrumSource() override { onStop(); }
    void onData(const Packet&) override {}
    void onShutdown() override { onStop(); }
    void onSignal(const std::string&, const nlohmann::json&) override {}
    void onStart() override {
        onStop();
        thread_ = std::thread([this] {
            for (const auto& packet : config_.value("packets", nlohmann::json::array())) {
                sendPacketToAllOutputs(wek::nodes::packetFromJson(packet));
            }
            log(executor::LogLevel::INFO, "Spectra sent");
        });
    }
    void onStop() override {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace

WEK_NODE_SIMPLE_PLUGIN(SpectrumSource, "SpectrumSource node created", "packets")

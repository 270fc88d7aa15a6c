// Test-only sink node: appends every packet it receives while started to the file named by
// "path", one JSON line each ({"type", "value"}).
#include "core/nodes/packet_json.hpp"
#include "core/nodes/plugin_export.hpp"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

// Accepts packets only between onStart and onStop or onShutdown, with running_ as the gate; config
// switches make start or data calls fail or run slowly.
class TestSink : public Node {
public:
    void onData(const Packet& packet) override {
        // Tested before the file is opened, so a packet that comes while stopped leaves no trace,
        // not even an empty file.
        if (!running_) return;
        // Opened by the first accepted packet and kept open over a restart; append mode keeps
        // lines already in the file.
        if (!out_.is_open()) out_.open(config_.value("path", std::string("/dev/null")), std::ios::app);
        out_ << wek::nodes::packetToJson(packet).dump() << '\n';
        // Flushed before the throw and the delay below, so the line is written out even when
        // onData then fails.
        out_.flush();
        if (config_.value("throwOnData", false)) throw std::runtime_error("sink failed on purpose");
        if (const int ms = config_.value("delayMs", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void onShutdown() override { running_ = false; }
    void onStart() override {
        // Thrown before running_ is set, so a failed first start leaves the node dropping packets.
        if (config_.value("throwOnStart", false)) throw std::runtime_error("start failed on purpose");
        log(executor::LogLevel::INFO, "TestSink started");
        running_ = true;
    }
    void onStop() override { running_ = false; }
    void onSignal(const std::string& signal, const nlohmann::json& args) override {
        if (signal == "FAIL") throw std::runtime_error("signal failed on purpose");
        log(executor::LogLevel::INFO, "TestSink signal", {{"signal", signal}, {"args", args}});
    }

private:
    std::atomic<bool> running_{false};
    std::ofstream out_;
};

}  // namespace

WEK_NODE_SIMPLE_PLUGIN(TestSink, "TestSink node created", "path", "throwOnData", "delayMs", "throwOnStart")

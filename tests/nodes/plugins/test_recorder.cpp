// Test-only recording node: after onStart its own thread records "cycles" EDF files in a row
// through the shared recording control, "blocks" blocks each, so that two copies of this
// plug-in in one process open and close EDF files at the same time. File i ("prefix" + i)
// holds two signals; block b of file i carries (i % 90) * 1000 + b * 10 + channel in every sample.
// Its "created" entry reports where this copy of the writers finds the EDFlib lock.
#include "core/nodes/plugin_export.hpp"
#include "core/nodes/shared/recording_control/recording_control.hpp"
#include "core/recording/process_registry.hpp"

#include <cstdint>
#include <memory>

#include <thread>

namespace {

class TestRecorder : public Node {
public:
    ~TestRecorder() override { onStop(); }
    void onData(const Packet&) override {}
    void onShutdown() override { onStop(); }
    void onSignal(const std::string&, const nlohmann::json&) override {}
    void onStart() override {
        onStop();
        thread_ = std::thread([this] { loop(); });
    }
    void onStop() override {
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        const auto folder = config_.at("folder").get<std::string>();
        const auto prefix = config_.at("prefix").get<std::string>();
        const int cycles = config_.value("cycles", 20);
        const int blocks = config_.value("blocks", 3);
        const std::string meta = R"({"signals":[{"label":"A","sample_rate":10,"physical_min":-100000,)"
                                 R"("physical_max":100000},{"label":"B","sample_rate":10,)"
                                 R"("physical_min":-100000,"physical_max":100000}]})";
        for (int i = 0; i < cycles; ++i) {
            recording_.startRecordingThread(folder, "edf", prefix + std::to_string(i), meta, true, std::nullopt);
            for (int b = 0; b < blocks; ++b) {
                Matrix values(2, std::vector<double>(10));
                for (int c = 0; c < 2; ++c)
                    for (auto& v : values[c]) v = (i % 90) * 1000.0 + b * 10.0 + c;
                recording_.enqueue(values, {});
            }
            recording_.stopRecordingThread();
        }
        log(executor::LogLevel::INFO, "TestRecorder finished", {{"cycles", cycles}});
    }

    std::thread thread_;
    wek::nodes::RecordingControl recording_{*this, {}};
};

}  // namespace

WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    auto node = std::make_unique<TestRecorder>();
    node->init(config, std::move(produce), std::move(log));
    const auto lock = reinterpret_cast<std::uintptr_t>(&ws_utils::edflib_files_mutex());
    wek::nodes::logCreated(*node, config, "TestRecorder node created", {{"edflibLock", std::to_string(lock)}});
    return node.release();
}

WEK_NODE_EXPORT void destroy(Node* node) { delete node; }

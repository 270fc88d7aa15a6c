// Test-only source node: after onStart it emits "count" SampleBlocks from its own thread.
// Block i has "channels" rows of "samples" values, row c holding i * 1000 + c, and one
// "timestamps" row holding i; "intervalMs" paces the blocks.
#include "core/nodes/plugin_export.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

class TestSource : public Node {
public:
    ~TestSource() override { onStop(); }
    void onData(const Packet&) override {}
    void onShutdown() override { onStop(); }
    void onSignal(const std::string& signal, const nlohmann::json&) override {
        log(executor::LogLevel::INFO, "TestSource signal", {{"signal", signal}});
    }
    void onStart() override {
        // Joins an earlier worker first: assigning to a std::thread that is still joinable ends
        // the process.
        onStop();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The onStop call above has just set this to true; left so, the new worker would quit
            // after its first block.
            stopping_ = false;
        }
        thread_ = std::thread([this] { loop(); });
    }
    void onStop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex so the worker cannot test the flag, miss the notification and
            // then sleep out its whole interval.
            stopping_ = true;
        }
        wake_.notify_all();
        // The joinable test lets onStop run repeatedly, as it does when a stop is followed by a
        // shutdown and the destructor.
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        const int count = config_.value("count", 10);
        const int channels = config_.value("channels", 2);
        const int samples = config_.value("samples", 4);
        const auto interval = std::chrono::milliseconds(config_.value("intervalMs", 0));
        for (int i = 0; i < count; ++i) {
            SampleBlock block;
            Matrix values(channels, std::vector<double>(samples));
            for (int c = 0; c < channels; ++c) {
                // Row 1 of block 2 holds 2001 in every sample, so a value tells its block and row
                // while there are fewer than 1000 rows.
                for (auto& v : values[c]) v = i * 1000.0 + c;
            }
            block["values"] = std::move(values);
            block["timestamps"] = Matrix{std::vector<double>(samples, static_cast<double>(i))};
            sendPacketToAllOutputs(Packet(std::in_place_index<kSampleBlockIndex>, std::move(block)));
            // Locked only after the send, so the mutex is not held while receivers handle the
            // block.
            std::unique_lock<std::mutex> lock(mutex_);
            // With an interval of 0 this still tests the flag, so a stop is noticed after each
            // block; returning here skips the "finished" entry.
            if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
        }
        log(executor::LogLevel::INFO, "TestSource finished", {{"count", count}});
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

WEK_NODE_SIMPLE_PLUGIN(TestSource, "TestSource node created", "count", "channels", "samples", "intervalMs")

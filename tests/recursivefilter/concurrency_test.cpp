// onStart rebuilds the bank while other threads deliver blocks and signals: every block is either
// filtered by a whole bank or dropped, never by a bank being replaced.
#include "tests/nodes/plugin_loader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <variant>
#include <vector>

namespace {

// The block builder, the plugin config and the output check all use these two sizes, so an emitted
// block of another shape can be told from a good one.
constexpr int kChannels = 4;
constexpr int kSamples = 50;

// Each channel is the same sine shifted by c radians, so the rows differ from one another, while
// "timestamps" is a single row that the channels share.
SampleBlock makeBlock() {
    Matrix values(kChannels, std::vector<double>(kSamples));
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kSamples; ++i) values[c][i] = std::sin(0.1 * i + c);
    }
    return {{"values", values}, {"timestamps", {std::vector<double>(kSamples, 1.0)}}};
}

}  // namespace

TEST(RecursiveFilterConcurrency, StartRebuildsTheBankWhileBlocksFlow) {
    LoadedPlugin plugin("recursivefilter");
    ASSERT_NE(plugin.create, nullptr);
    // Both are atomic because blocks are emitted while the main thread polls the counter in its
    // rebuild loop.
    std::atomic<int> emitted{0};
    std::atomic<bool> wellFormed{true};
    const nlohmann::json config = {{"num_channels", kChannels}, {"sampling_rate", 250.0},
                                   {"filter_configs", {{{"type", "bandpass"}, {"order", 8}, {"cutoff", 20.0},
                                                        {"bandwidth", 10.0}}}}};
    Node* node = plugin.create(
        config,
        [&](const Packet& p, std::optional<std::string>) {
            const auto& values = std::get<SampleBlock>(p).at("values");
            bool ok = values.size() == static_cast<std::size_t>(kChannels);
            for (const auto& row : values) {
                ok = ok && row.size() == static_cast<std::size_t>(kSamples);
                // A NaN or an infinity in one sample is enough to mark the whole run as failed.
                for (double v : row) ok = ok && std::isfinite(v);
            }
            if (!ok) wellFormed = false;
            ++emitted;
        },
        [](const executor::LogEntry&) {});
    // The first start comes before the threads exist, so the feeders do not begin on a node that
    // was never started.
    node->onStart();
    const Packet packet = makeBlock();
    std::atomic<bool> done{false};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t) {
        feeders.emplace_back([&] {
            while (!done) node->onData(packet);
        });
    }
    std::thread signals([&] {
        while (!done) node->onSignal("SOMETHING", nlohmann::json::object());
    });
    // At least 200 rebuilds, and until the feeders have had blocks filtered between them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps a node that emits nothing from looping here for good: the loop gives up
    // after 60 seconds and the count check at the end fails instead.
    for (int i = 0; (i < 200 || emitted < 200) && std::chrono::steady_clock::now() < deadline; ++i) {
        node->onStart();
    }
    // The order matters: the flag lets the threads leave their loops, the joins wait for calls
    // still running inside the node, and after that the node can be destroyed.
    done = true;
    for (auto& t : feeders) t.join();
    signals.join();
    plugin.destroy(node);
    EXPECT_TRUE(wellFormed);
    EXPECT_GE(emitted.load(), 200);
}

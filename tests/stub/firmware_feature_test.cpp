#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/device/features/firmware_feature.hpp"

using namespace wek::device;
using wek::device::stubs::kadrel::features::FirmwareFeature;
using wek::device::stubs::kadrel::features::FirmwareSettings;
using namespace std::chrono_literals;

namespace {

// Every event a subscriber hears, and a wait for the end event.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<DeviceStateData> seen;
    DeviceStateCallback callback() {
        return [this](const DeviceStateData& d) {
            std::lock_guard lock(m);
            seen.push_back(d);
            cv.notify_all();
        };
    }
    DeviceStateData waitForEnd() {
        std::unique_lock lock(m);
        const auto isEnd = [](const DeviceStateData& d) {
            const auto it = d.details.find("done");
            return it != d.details.end() && it->second == "true";
        };
        EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return std::any_of(seen.begin(), seen.end(), isEnd); }));
        for (const auto& d : seen)
            if (isEnd(d)) return d;
        return {};
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& d : seen)
            if (d.details.count("log")) out.push_back(d.details.at("log"));
        return out;
    }
};

}  // namespace

TEST(FirmwareFeature, WithoutATerminalEveryUpdateEndsInAnErrorEvent) {
    FirmwareFeature feature(nullptr, nullptr, FirmwareSettings{});
    Events events;
    EXPECT_EQ(feature.subscribeToOperation("anything", events.callback(), {}, "t").id, 1u);
    EXPECT_EQ(feature.subscribeToOperation("update_progress", [](const DeviceStateData&) {}, {}, "t").id, 2u);

    const auto path = std::filesystem::temp_directory_path() / ("wek-fw-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path) << "image";
    const auto r = feature.executeOperation("start_update", {{"filePath", path.string()}, {"target", "B"}}, "tx");
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.data.at("target"), "B");
    const DeviceStateData end = events.waitForEnd();
    std::filesystem::remove(path);
    EXPECT_EQ(end.state, DeviceState::Error);
    EXPECT_EQ(end.statusMessage, "Root Terminal channel not reachable");
    EXPECT_EQ(end.details.at("phase"), "error");
    EXPECT_EQ(end.details.at("success"), "false");
    EXPECT_EQ(end.details.count("percent"), 0u);

    EXPECT_EQ(feature.executeOperation("boot_partition", {}, "tx").error, "Root Terminal channel not reachable");
    EXPECT_EQ(feature.executeOperation("boot_partition", {{"partition", "A$B"}}, "tx").error, "Invalid partition name");
    const auto unknown = feature.executeOperation("start_update ", {}, "tx");
    EXPECT_EQ(unknown.error, "Unknown firmware operation: start_update ");
    EXPECT_EQ(unknown.transactionId, "tx");
}

TEST(FirmwareFeature, TerminalLinesAreLoggedTrimmedAtTheEnd) {
    FirmwareFeature feature(nullptr, nullptr, FirmwareSettings{});
    Events events;
    feature.subscribeToOperation("update_progress", events.callback(), {}, "t");
    for (const std::string& line : {std::string("TMRK:ACK\r\n"), std::string("  \r\n\0\0", 6), std::string(" ERAS=5 \0", 9),
                                   std::string("tab\t"), std::string("")}) {
        feature.onTerminalMessage(line);
    }
    EXPECT_EQ(events.logs(), (std::vector<std::string>{"TMRK:ACK", " ERAS=5", "tab\t"}));
    std::lock_guard lock(events.m);
    const DeviceStateData& log = events.seen.front();
    EXPECT_EQ(log.statusMessage, "TMRK:ACK");
    EXPECT_EQ(log.details.size(), 3u);  // feature, operation, log
    EXPECT_EQ(log.details.at("operation"), "update_progress");
}

// A burst of dropped terminal lines ends with its total once a line fits again or the update
// ends, also when every one of its drops was already told "so far".
TEST(FirmwareLineQueue, EveryBurstWithDropsEndsWithItsTotal) {
    using wek::device::stubs::kadrel::features::FirmwareLineQueue;
    const auto t0 = FirmwareLineQueue::Clock::now();
    FirmwareLineQueue queue(2, 100);
    EXPECT_TRUE(queue.push("a", t0).queued);
    EXPECT_TRUE(queue.push("b", t0).queued);
    // One drop, told at once: the burst's only drop.
    auto pushed = queue.push("c", t0);
    EXPECT_TRUE(pushed.queued);
    EXPECT_EQ(pushed.droppedSoFar, 1u);
    EXPECT_EQ(queue.take(), "b");
    pushed = queue.push("d", t0);  // fits: the burst is over
    EXPECT_EQ(pushed.burstTotal, 1u);
    EXPECT_FALSE(pushed.droppedSoFar);
    EXPECT_FALSE(queue.push("e", t0).droppedSoFar.has_value());  // within the second: not told again
    EXPECT_EQ(queue.push("f", t0 + 2s).droppedSoFar, 3u);
    // A burst lasting to the update's end is closed there, and only once.
    EXPECT_EQ(queue.endBurst(), 3u);
    EXPECT_EQ(queue.endBurst(), 0u);
    // A line that could never fit is dropped and the queued ones stay.
    EXPECT_FALSE(queue.push(std::string(101, 'x'), t0 + 4s).queued);
    EXPECT_EQ(queue.take(), "e");
    EXPECT_EQ(queue.take(), "f");
    EXPECT_TRUE(queue.empty());
}

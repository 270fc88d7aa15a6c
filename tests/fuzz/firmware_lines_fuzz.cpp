// Fuzz entry of the headset's root-terminal lines: each message of the input (a sequence, see
// fuzz_input.hpp) is a terminal frame. The firmware feature forwards it to its progress
// subscribers with its trailing blanks, line ends and NULs cut, never an empty one; the line
// queue of an update keeps within its bounds in lines and bytes whatever arrives.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/device/features/firmware_feature.hpp"
#include "core/device/features/firmware_line_queue.hpp"
#include "tests/fuzz/fuzz_input.hpp"

namespace features = wek::device::stubs::kadrel::features;

namespace {

std::string trimmed(std::string line) {
    while (!line.empty() && (line.back() == '\0' || line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::string expected;
    static bool delivered = false;
    static features::FirmwareFeature feature(nullptr, nullptr, features::FirmwareSettings{});
    static const bool subscribed = [] {
        (void)feature.subscribeToOperation(
            "update_progress",
            [](const wek::device::DeviceStateData& record) {
                const auto log = record.details.find("log");
                if (log == record.details.end() || log->second.empty() || log->second != expected) std::abort();
                delivered = true;
            },
            {}, "fuzz");
        return true;
    }();
    (void)subscribed;
    features::FirmwareLineQueue queue(8, 256);
    auto now = std::chrono::steady_clock::time_point{};
    for (const std::string_view frame : wek::fuzz::messages(data, size)) {
        const std::string line(frame);
        expected = trimmed(line);
        delivered = false;
        feature.onTerminalMessage(line);
        if (delivered != !expected.empty()) std::abort();

        now += std::chrono::milliseconds(300);
        // A line over the byte bound is dropped uncopied; the queue never holds it.
        if (queue.push(line, now).queued && line.size() > 256) std::abort();
        if (!line.empty() && line[0] == 'T' && !queue.empty()) (void)queue.take();
    }
    std::size_t lines = 0;
    std::size_t bytes = 0;
    while (!queue.empty()) {
        bytes += queue.take().size();
        ++lines;
    }
    if (lines > 8 || bytes > 256) std::abort();
    (void)queue.endBurst();
    return 0;
}

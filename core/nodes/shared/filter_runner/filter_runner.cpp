/*
 * Runs one filter node outside its host and turns the outcome into an exit status. An environment
 * variable selects one of two runs: one feeds the node a block read from a JSON file, the other
 * makes it record generated sine blocks and looks for the recorded file. Both runs hand the node a
 * log callback that remembers its first ERROR, then start, feed, stop and destroy it, and judge
 * the run only after the destruction. An exception in either run is printed and becomes status 1.
 */
#include "core/nodes/shared/filter_runner/filter_runner.hpp"

#include "core/nodes/filter_messages.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <variant>

using nlohmann::json;

namespace wek::nodes {

namespace {

// 20 blocks of 25 samples at 0.004 s make 2 s of signal, 0.1 s per block.
constexpr int kRecordBlocks = 20;
constexpr int kRecordSamples = 25;
constexpr double kRecordStep = 0.004;  // 250 Hz
// Angular frequency in radians per second, 2π times 10; the next one is 2π times 12.
constexpr double kTenHertz = 62.83185307179586;
constexpr double kTwelveHertz = 75.39822368615503;

void line(std::ostream& out, const std::string& text) {
    out << text << std::endl;
}

// The node, deleted through its virtual destructor as the plug-in's destroy does.
using NodeHolder = std::unique_ptr<Node>;

// The node's log, kept only for its first ERROR: a run that logged one did not filter as asked
// (no bank, a refused design, a dropped block), so it must not end as a success. The ERROR that
// announces a bank built from the first block is the normal start of a node without a channel
// count.
class ErrorWatch {
public:
    // The returned callback holds a pointer to this object, so the watch must be declared before
    // the node and outlive it.
    LogCallback callback() {
        return [this](const executor::LogEntry& entry) {
            if (entry.level < executor::LogLevel::ERROR || entry.message == kChannelsFromFirstBlock) return;
            std::string text = entry.message;
            // A string under "error" carries the cause, so it is appended: message "M" with error
            // "E" is kept as "M: E".
            if (entry.context.is_object() && entry.context.contains("error") && entry.context["error"].is_string()) {
                text += ": " + entry.context["error"].get<std::string>();
            }
            // The lock lets entries arrive from a thread other than the one that later asks for
            // the result.
            std::lock_guard<std::mutex> lock(mutex_);
            if (first_.empty()) first_ = text;
        };
    }
    // Writes "Error: " and the first ERROR to standard error; false when there was one.
    bool reportClean() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first_.empty()) return true;
        line(std::cerr, "Error: " + first_);
        return false;
    }

private:
    std::mutex mutex_;
    std::string first_;
};

// Gives a sample block as an object with one member per key, and a bare matrix as {"values":
// rows}, the same shape the input file may have. Any other packet becomes null, so it still leaves
// a line in the output.
json packetDocument(const Packet& packet) {
    if (const auto* block = std::get_if<SampleBlock>(&packet)) {
        json doc = json::object();
        for (const auto& [key, matrix] : *block) doc[key] = matrix;
        return doc;
    }
    if (const auto* matrix = std::get_if<Matrix>(&packet)) {
        return json{{"values", *matrix}};
    }
    return nullptr;
}

// Returns nullopt only when the file does not open. Malformed JSON throws from the extraction
// instead and reaches the caller's catch, so the two failures give different messages.
std::optional<json> readJson(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    json value;
    in >> value;
    return value;
}

int fileMode(int argc, char** argv, const FilterRunnerTexts& texts, NodeCreateFunction create) {
    const std::string program = argc > 0 ? argv[0] : "";
    if (argc < 3) {
        line(std::cout, "Usage: " + program + " <config_file.json> <input_data.json> [output_file.json]");
        line(std::cout, "Example: " + program + " config.json input.json output.json");
        return 1;
    }
    try {
        const std::optional<json> config = readJson(argv[1]);
        if (!config) {
            line(std::cerr, std::string("Error: Could not open config file: ") + argv[1]);
            return 1;
        }
        const std::optional<json> input = readJson(argv[2]);
        if (!input) {
            line(std::cerr, std::string("Error: Could not open input file: ") + argv[2]);
            return 1;
        }
        // Declared before the node because the produce callback writes to it by reference: on an
        // early return or exception the node is destroyed first.
        std::ofstream output;
        ProduceCallback produce = [](const Packet&, std::optional<std::string>) { line(std::cout, "Output received"); };
        if (argc >= 4) {
            output.open(argv[3], std::ios::out | std::ios::trunc);
            if (!output) {
                line(std::cerr, std::string("Error: Could not open output file: ") + argv[3]);
                return 1;
            }
            // Flushed after each packet, so what was emitted is handed to the file even if a later
            // step fails.
            produce = [&output](const Packet& packet, std::optional<std::string>) {
                output << packetDocument(packet).dump(2) << '\n';
                output.flush();
            };
        }
        ErrorWatch errors;
        NodeHolder node(create(*config, produce, errors.callback()));
        node->onStart();
        Matrix block;
        // An object with "values" supplies the rows from there; anything else must itself be an
        // array of rows, and an object without "values" ends as a format error.
        if (input->is_object() && input->contains("values")) {
            block = input->at("values").get<Matrix>();
        } else {
            try {
                block = input->get<Matrix>();
            } catch (const std::exception&) {
                line(std::cerr, "Error: Invalid input data format");
                return 1;
            }
        }
        // The index builds the variant's seventh alternative directly, leaving no choice of type
        // to conversion.
        node->onData(Packet(std::in_place_index<6>, std::move(block)));
        node->onStop();
        // Destroyed before the file closes and the log is judged, so packets and ERRORs from the
        // destructor still count.
        node.reset();
        if (output.is_open()) output.close();
        if (!errors.reportClean()) return 1;
        line(std::cout, texts.successLine);
        return 0;
    } catch (const std::exception& e) {
        line(std::cerr, std::string("Error: ") + e.what());
        return 1;
    }
}

// Describes the two generated channels: 250 samples a second matches the 0.004 s step, and the
// range of -100 to 100 holds sines that stay within -1 and 1.
json recordMetadata() {
    json signals = json::array();
    for (int n = 1; n <= 2; ++n) {
        signals.push_back({{"label", "CH" + std::to_string(n)},
                           {"dimension", "uV"},
                           {"sample_rate", 250},
                           {"physical_min", -100.0},
                           {"physical_max", 100.0},
                           {"digital_min", -32768},
                           {"digital_max", 32767}});
    }
    return {{"file", {{"patient", {{"name", "Test"}}}, {"recording", {{"technician", "Tester"}}}}},
            {"signals", signals},
            {"annotations", json::array({{{"onset", 0.0}, {"duration", 0.0}, {"description", "Start"}}})}};
}

// Any format but "edf" is looked for under csv, while the node receives the text unchanged.
int recordTest(const std::string& format, const FilterRunnerTexts& texts, NodeCreateFunction create) {
    const bool edf = format == "edf";
    const std::string fileName = edf ? texts.edfFileName : texts.csvFileName;
    const std::filesystem::path expected =
        std::filesystem::path("out_records") / (edf ? "edf" : "csv") / (fileName + (edf ? ".edf" : ".csv"));
    std::ostringstream quoted;
    quoted << std::quoted(expected.string());
    try {
        std::filesystem::remove(expected);  // throws when a file there cannot be removed
        ErrorWatch errors;
        // Emitted packets are discarded; this run judges only the file and the log.
        NodeHolder node(create(nullptr, [](const Packet&, std::optional<std::string>) {}, errors.callback()));
        node->onStart();
        node->onSignal("RECORD_START", {{"folderName", "out_records"},
                                        {"fileName", fileName},
                                        {"fileFormat", format},
                                        {"metadata", recordMetadata()},
                                        {"columns", {"c1", "c2"}}});
        // Time runs on across blocks, so the sines have no jump at a block's edge: the second
        // block starts at t = 0.1, stamped about 100 ms.
        double t = 0.0;
        for (int b = 0; b < kRecordBlocks; ++b) {
            Matrix values(2, std::vector<double>(kRecordSamples));
            Matrix stamps(2, std::vector<double>(kRecordSamples));
            for (int i = 0; i < kRecordSamples; ++i) {
                values[0][i] = std::sin(t * kTenHertz);
                values[1][i] = std::sin(t * kTwelveHertz);
                stamps[0][i] = stamps[1][i] = t * 1000.0;
                t += kRecordStep;
            }
            node->onData(SampleBlock{{"values", std::move(values)}, {"timestamps", std::move(stamps)}});
            // A pause of 10 ms per 100 ms of signal feeds the node about ten times faster than
            // real time.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        node->onSignal("RECORD_STOP", json::object());
        node->onStop();
        // With an error code, a failed lookup counts as a missing file rather than throwing.
        std::error_code ignored;
        const bool exists = std::filesystem::exists(expected, ignored);
        node.reset();
        if (exists && errors.reportClean()) {
            line(std::cout, texts.okPrefix + quoted.str());
            return 0;
        }
        line(std::cerr, texts.failedPrefix + quoted.str());
        return 1;
    } catch (const std::exception& e) {
        line(std::cerr, e.what());
        return 1;
    }
}

}  // namespace

int runFilterMain(int argc, char** argv, const FilterRunnerTexts& texts, NodeCreateFunction create) {
    // Being set is what counts: the command-line arguments are then not read.
    if (const char* format = std::getenv("RECORD_TEST")) {
        return recordTest(format, texts, create);
    }
    return fileMode(argc, argv, texts, create);
}

}  // namespace wek::nodes

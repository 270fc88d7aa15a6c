// Writes one recording with the CSV or EDF writer from a JSON job, for the
// integration tests that read the files back with independent readers.
//
// Job (file named by the only argument):
//   {"format": "csv"|"edf", "directory": ..., "subdirectory": ..., "base_name": ...,
//    "metadata": <text>, "header": [names]   (optional),
//    "blocks": [{"channels": [[...], ...], "timestamps": [[...]]}, ...]}
// Numbers may be given as the strings "nan", "inf" and "-inf".
// Prints {"opened": bool, "is_open": bool, "data_path": text, "log": [{"level", "message",
// "detail"}]} on standard output (the writer's messages).
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/recording/csv_file_writer.hpp"
#include "core/recording/edf_file_writer.hpp"

namespace {

double number(const nlohmann::json& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (s == "-nan") return -std::numeric_limits<double>::quiet_NaN();
        if (s == "inf") return std::numeric_limits<double>::infinity();
        if (s == "-inf") return -std::numeric_limits<double>::infinity();
    }
    return v.get<double>();
}

std::vector<std::vector<double>> matrix(const nlohmann::json& rows) {
    std::vector<std::vector<double>> out;
    for (const auto& row : rows) {
        auto& r = out.emplace_back();
        for (const auto& v : row) r.push_back(number(v));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: recording_writer_tool JOB.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    const auto job = nlohmann::json::parse(in);

    auto said = nlohmann::json::array();
    const ws_utils::WriterLog log = [&said](ws_utils::WriterLogLevel level, const std::string& message,
                                            const std::string& detail) {
        said.push_back({{"level", level == ws_utils::WriterLogLevel::Error ? "error" : "warning"},
                        {"message", message},
                        {"detail", detail}});
    };
    std::unique_ptr<ws_utils::IWriter> writer;
    if (job.at("format") == "edf")
        writer = std::make_unique<ws_utils::EDFFileWriter>(job.value("log", false) ? log : ws_utils::WriterLog{});
    else
        writer = std::make_unique<ws_utils::CSVFileWriter>();

    const bool opened = writer->open(job.at("directory"), job.value("subdirectory", std::string()),
                                     job.at("base_name"), job.value("metadata", std::string()));
    if (opened && job.contains("header")) writer->write_header(job["header"].get<std::vector<std::string>>());
    for (const auto& block : job.value("blocks", nlohmann::json::array()))
        writer->write(matrix(block.at("channels")), matrix(block.value("timestamps", nlohmann::json::array())));
    const bool was_open = writer->is_open();
    writer->close();

    std::cout << nlohmann::json{{"opened", opened},
                                {"is_open", was_open},
                                {"data_path", writer->data_path()},
                                {"log", said}}
                     .dump()
              << "\n";
    return 0;
}

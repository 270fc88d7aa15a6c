// Fuzz entry of the recording writers' metadata: the input is the metadata text a recording
// start carries, given to the CSV and the EDF writer as they open a file (in a folder of this
// process's own, emptied after each input). Each opens or refuses; neither throws for it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/recording/csv_file_writer.hpp"
#include "core/recording/edf_file_writer.hpp"

namespace {

const std::filesystem::path& workFolder() {
    static const std::filesystem::path folder = [] {
        std::string name = (std::filesystem::current_path() / "wek-fuzz-recording-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) std::abort();
        return std::filesystem::path(name);
    }();
    return folder;
}

template <typename Writer>
void openAndClose(const std::string& metadata, const char* name) {
    Writer writer;
    if (writer.open(workFolder().string(), "rec", name, metadata)) {
        writer.write_header({"c0", "c1"});
        writer.close();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool cleanUp = [] {
        std::atexit([] { std::filesystem::remove_all(workFolder()); });
        return true;
    }();
    (void)cleanUp;
    const std::string metadata(reinterpret_cast<const char*>(data), size);
    openAndClose<ws_utils::CSVFileWriter>(metadata, "csv");
    openAndClose<ws_utils::EDFFileWriter>(metadata, "edf");
    std::filesystem::remove_all(workFolder() / "rec");
    return 0;
}

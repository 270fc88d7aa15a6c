// Runs the fuzz entry point over every file of the given folders (regression replay for
// compilers without libFuzzer). "--random N" then feeds N more inputs, each a corpus input
// with a few bytes changed, cut or added (fixed seed, so a failure repeats).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
    // A copy of exactly the input's size, so a read past its end is a read past a heap block.
    std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

std::string mutate(std::string input, std::mt19937& rng) {
    const int changes = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < changes; ++i) {
        switch (rng() % 4) {
            case 0:
                if (!input.empty()) input[rng() % input.size()] = static_cast<char>(rng());
                break;
            case 1:
                if (!input.empty()) input.resize(rng() % input.size());
                break;
            case 2:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(input.empty() ? 0 : rng() % input.size()),
                             static_cast<char>(rng()));
                break;
            default:
                if (!input.empty()) input[rng() % input.size()] = static_cast<char>(0xFF);
                break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("WEK_ENABLE_LOGGING", "false", 1);
    long randomRuns = 0;
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--random" && i + 1 < argc) {
            randomRuns = std::strtol(argv[++i], nullptr, 10);
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            corpus.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            run(corpus.back());
        }
    }
    std::printf("replayed %zu inputs\n", corpus.size());
    if (corpus.empty()) return 1;
    std::mt19937 rng(20261216);
    for (long n = 0; n < randomRuns; ++n) run(mutate(corpus[rng() % corpus.size()], rng));
    if (randomRuns > 0) std::printf("ran %ld mutated inputs\n", randomRuns);
    return 0;
}

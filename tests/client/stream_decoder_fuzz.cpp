// libFuzzer entry for the stream decoder. The first byte picks the record layout; the rest
// is the stream block. Any read outside the block is a sanitizer finding; a result that
// claims more records than the block can hold aborts.
#include "core/server/stream_decoder.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool impedance = (data[0] & 1) != 0;
    const size_t n = size - 1;
    // An allocation of exactly n bytes, so the sanitizer sees its end.
    std::unique_ptr<char[]> block(new char[n == 0 ? 1 : n]);
    for (size_t i = 0; i < n; ++i) block[i] = static_cast<char>(data[i + 1]);
    const nlohmann::json out = wek::utils::decodeStreamData(std::string_view(block.get(), n), impedance);
    if (n < 12) {
        if (!out.empty()) std::abort();
        return 0;
    }
    size_t records = 0;
    for (const auto& frame : out.at("frames")) records += frame.at("channels").size();
    if (records * 8 > n - 12) std::abort();
    return 0;
}

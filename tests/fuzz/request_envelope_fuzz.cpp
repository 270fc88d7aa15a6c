// Fuzz entry of the request envelope: whenever the plain reader takes a text, the full parse
// must read the same feature, operation, transaction id and parameters from it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/server/request_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto fast = wek::readPlainEnvelope(text);
    if (!fast) return 0;
    const auto full = wek::readFullEnvelope(text);
    if (!full || fast->feature != full->feature || fast->operation != full->operation ||
        fast->transactionId != full->transactionId || fast->params != full->params) {
        std::abort();
    }
    return 0;
}

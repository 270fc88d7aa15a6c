// Fuzz entry of the request envelope: whenever the plain reader takes a text, the full parse
// must read the same feature, operation, transaction id and parameters from it.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/server/payload_params.hpp"
#include "core/server/request_envelope.hpp"
#include "core/utils/json_limits.hpp"

namespace {

std::optional<wek::RequestEnvelope> byFullParse(std::string_view text) {
    const nlohmann::json request = wek::utils::parseJsonLimitedOrDiscarded(text);
    if (!request.is_object()) return std::nullopt;
    const auto feature = request.find("feature");
    const auto operation = request.find("operation");
    const auto transactionId = request.find("transactionId");
    if (feature == request.end() || operation == request.end() || !feature->is_string() || !operation->is_string() ||
        (transactionId != request.end() && !transactionId->is_string()))
        return std::nullopt;
    return wek::RequestEnvelope{feature->get<std::string>(), operation->get<std::string>(),
                                transactionId == request.end() ? std::string() : transactionId->get<std::string>(),
                                wek::extractPayloadParams(request, {})};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto fast = wek::readPlainEnvelope(text);
    if (!fast) return 0;
    const auto full = byFullParse(text);
    if (!full || fast->feature != full->feature || fast->operation != full->operation ||
        fast->transactionId != full->transactionId || fast->params != full->params) {
        std::abort();
    }
    return 0;
}

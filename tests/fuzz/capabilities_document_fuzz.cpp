// Fuzz entry of the capabilities document: the input's first line is the register counts (the
// manifest's), the rest the results text of the headset's batch read. A document is built or
// refused with an exception; a built one holds the register maps and their meta.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/device/features/capabilities_document.hpp"
#include "core/utils/json_limits.hpp"

namespace features = wek::device::stubs::kadrel::features;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t lineEnd = std::min(input.find('\n'), input.size());
    const nlohmann::json counts = wek::utils::parseJsonLimitedOrDiscarded(input.substr(0, lineEnd));
    if (counts.is_discarded()) return 0;
    const std::string results(input.substr(std::min(lineEnd + 1, input.size())));
    const features::OperationExecutor executor = [&](const std::string&, const std::string&, const wek::device::StringMap&,
                                                     const std::string&) {
        wek::device::IDeviceStub::OperationResult read;
        read.success = true;
        read.data["results"] = results;
        return read;
    };
    const std::optional<features::ManifestCapabilitiesGetter> getter = [&] {
        return nlohmann::json{{"features", nlohmann::json::object()}, {"register_counts", counts}};
    };
    try {
        const nlohmann::json document = features::CapabilitiesBuilder::buildCapabilities(executor, getter);
        if (!document.contains("register_maps") || !document.contains("register_meta")) std::abort();
        (void)document.dump();
    } catch (const std::exception&) {
    }
    return 0;
}

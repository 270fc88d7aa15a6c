#pragma once

#include <string>
#include <vector>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/device/features/operation_executor.hpp"

namespace wek::device::stubs::kadrel::features {

// The headset capabilities document: the manifest's features and limits, the signal-chain and
// motor register blocks read from the headset and decoded, and the adjustable fields' meaning.
class CapabilitiesBuilder {
public:
    CapabilitiesBuilder() = delete;

    // Reads the registers through the executor (retrying while the headset is not connected).
    // Throws std::runtime_error, saying why, when the read fails or a register of it could not
    // be read or decoded: a document without the headset's registers is no answer. Exceptions
    // of the getter pass.
    static nlohmann::json buildCapabilities(const OperationExecutor& executor,
                                            const std::optional<ManifestCapabilitiesGetter>& getter);
    // One {"type", "id"} read per register, blocks in table order, ids ascending.
    static nlohmann::json buildBatchReadCommands(const nlohmann::json& counts);
    // Results matched to registers by position; throws for a malformed result. Registers without
    // a usable result are left out, and, with `unread`, named there with the reason.
    static nlohmann::json parseCapabilitiesFromBatchReadResults(const nlohmann::json& results,
                                                                const nlohmann::json& counts,
                                                                std::vector<std::string>* unread = nullptr);
    static nlohmann::json buildRegisterMeta();

    // Above this a manifest's register count is cut down, with a warning.
    static constexpr std::uint32_t kMaxRegisterCount = 1024;
};

}  // namespace wek::device::stubs::kadrel::features

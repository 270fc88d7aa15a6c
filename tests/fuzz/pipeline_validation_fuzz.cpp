// Fuzz entry of pipeline validation: the input is a pipeline configuration text, checked as
// the "validate" operation checks it. A configuration is valid or refused with its message
// and type, never thrown; one the checks pass also passes the cycle check on its own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/services/pipeline_validation.hpp"
#include "core/utils/json_limits.hpp"

namespace executor = wek::services::executor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nlohmann::json config =
        wek::utils::parseJsonLimitedOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (config.is_discarded()) return 0;
    // No module file is looked for: a path from the input names nothing on this machine.
    executor::ValidationOptions options;
    options.checkModuleFiles = false;
    const executor::ValidationResult result = executor::validatePipeline(config, options);
    if (!result.valid && (result.message.empty() || result.type.empty())) std::abort();
    if (result.valid && !executor::validateGraph(config).valid) std::abort();
    (void)nlohmann::json(result.details).dump();
    return 0;
}

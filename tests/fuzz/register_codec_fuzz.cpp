// Fuzz entry of the register parameters and bit layouts: the input is a client's "commands"
// text. Each command's block, id and fields go through the writer over the command's "value"
// (the headset's current word); a word the writer builds must read back as a register word
// and parse in its block's layout. Every refusal is an exception naming the fault.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/device/features/register_commands.hpp"
#include "core/device/features/register_parser.hpp"
#include "core/utils/json_limits.hpp"

namespace features = wek::device::stubs::kadrel::features;

namespace {

void oneCommand(const nlohmann::json& command) {
    const features::RegisterTypeName block = features::getRegisterTypeName(features::registerTypeText(command));
    const std::uint32_t id = features::extractRegisterIdFromJson(command);
    const std::string current =
        command.is_object() && command.contains("value") && command["value"].is_string() ? command["value"].get<std::string>()
                                                                                          : features::kReadPlaceholder;
    (void)features::parseRegisterFields(block, id, current);
    (void)features::RegisterParser::parseRegisterWord(current);
    const nlohmann::json fields = command.is_object() ? command.value("fields", nlohmann::json::object()) : nlohmann::json();
    const std::string word = features::buildRegisterValue(block, id, fields, current);
    if (word.size() != 18 || word.compare(0, 2, "0x") != 0) std::abort();
    if (!features::RegisterParser::parseRegisterWord(word)) std::abort();
    if (features::parseRegisterFields(block, id, word).is_null()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto commands =
        wek::utils::parseJsonLimitedOrDiscarded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (commands.is_discarded()) return 0;
    try {
        features::requireCommandCountWithinLimit(commands);
        (void)features::buildBatchReadCommands(commands);
    } catch (const std::exception&) {
    }
    if (!commands.is_array() && !commands.is_object()) return 0;
    for (const auto& command : commands) {
        try {
            oneCommand(command);
        } catch (const std::exception&) {
        }
    }
    return 0;
}

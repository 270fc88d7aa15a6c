// Line-driven access to the register codec for the reference comparison in
// test_features_codec_reference.py. Each input line is one JSON request:
//   {"op": "parse", "block": "synap", "id": 3, "value": "0x..."}  -> the parsed object
//   {"op": "build", "block": "synap", "id": 3, "fields": {...}, "current": "0x..."}  -> {"value": "0x..."}
// Errors answer {"error": "..."}.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/device/features/register_commands.hpp"

namespace features = wek::device::stubs::kadrel::features;

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json out;
        try {
            const auto req = nlohmann::json::parse(line);
            const auto block = features::getRegisterTypeName(req.at("block").get<std::string>());
            const auto id = req.at("id").get<std::uint32_t>();
            if (req.at("op") == "parse") {
                out = features::parseRegisterFields(block, id, req.at("value").get<std::string>());
            } else {
                out = {{"value", features::buildRegisterValue(block, id, req.at("fields"),
                                                              req.at("current").get<std::string>())}};
            }
        } catch (const std::exception& e) {
            out = {{"error", e.what()}};
        }
        std::cout << out.dump() << '\n' << std::flush;
    }
    return 0;
}

#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

// The value that travels between nodes. The order of the alternatives is part of the plug-in
// interface shared by separately built plug-ins: never reorder or extend it.
using Packet = std::variant<
    int32_t,                                                          // 0
    double,                                                           // 1
    std::string,                                                      // 2
    bool,                                                             // 3
    std::vector<double>,                                              // 4
    std::vector<int32_t>,                                             // 5
    std::vector<std::vector<double>>,                                 // 6
    std::vector<std::vector<int32_t>>,                                // 7
    std::vector<std::any>,                                            // 8
    std::vector<std::vector<std::any>>,                               // 9
    std::unordered_map<std::string, std::any>,                        // 10
    std::unordered_map<std::string, std::vector<std::any>>,           // 11
    std::unordered_map<std::string, std::vector<std::vector<std::any>>>,  // 12
    std::unordered_map<std::string, std::vector<std::vector<double>>>,    // 13: SampleBlock
    std::unordered_map<std::string, std::vector<std::vector<int32_t>>>,   // 14
    std::unordered_map<std::string, std::vector<int32_t>>,           // 15
    std::unordered_map<std::string, std::vector<double>>>;           // 16

static_assert(std::variant_size_v<Packet> == 17, "Packet has exactly 17 alternatives");

using Matrix = std::vector<std::vector<double>>;
// Multichannel sample data: "values" (one row per channel), "timestamps", "sampleRateHz", ...
using SampleBlock = std::unordered_map<std::string, Matrix>;
inline constexpr std::size_t kSampleBlockIndex = 13;
static_assert(std::is_same_v<std::variant_alternative_t<kSampleBlockIndex, Packet>, SampleBlock>);

// Values in a block, all keys and rows together.
inline std::size_t valueCount(const SampleBlock& block) {
    std::size_t values = 0;
    for (const auto& entry : block) {
        for (const auto& row : entry.second) values += row.size();
    }
    return values;
}

#pragma once

#include <cstdint>
#include <string_view>

namespace wek::device {

// 32-bit djb2 (start 5381, h = h * 33 + byte). Name switches compare these hashes
// only, so any text with the same hash selects that name.
constexpr std::uint32_t djb2(std::string_view text) noexcept {
    std::uint32_t hash = 5381;
    for (char c : text) {
        hash = hash * 33u + static_cast<unsigned char>(c);
    }
    return hash;
}

}  // namespace wek::device

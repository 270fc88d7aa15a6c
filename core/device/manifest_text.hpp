#pragma once

#include <cstddef>
#include <string>

namespace wek::device {

// The most a manifest file may hold; the bundled one is a few tens of kilobytes.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{4} << 20;

// The whole text of a manifest file. Opened without blocking, so a FIFO in a manifest folder
// cannot hold discovery, and read only as far as the bound, so a device (/dev/zero) or a huge
// file cannot fill the memory. Throws std::runtime_error: "Cannot open manifest file: " and
// the path (with " (not a regular file)" for a FIFO, device or directory), or "Manifest file
// too large: " and the path.
std::string readManifestText(const std::string& path);

}  // namespace wek::device

#pragma once

#include <string>

namespace wek::server {

// Finds the device-manifest folder: WEK_DEVICE_MANIFEST_DIR, a user installation, beside
// the executable, system folders, else "./devices". Logs the choice.
std::string findManifestDirectory();

}  // namespace wek::server

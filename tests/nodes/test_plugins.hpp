#pragma once

#include <cstdlib>
#include <string>

// Path of a plug-in of this build: $WEK_BUILD_DIR/lib/lib<name>.so.
inline std::string pluginPath(const std::string& name) {
    const char* dir = std::getenv("WEK_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/lib/lib" + name + ".so";
}

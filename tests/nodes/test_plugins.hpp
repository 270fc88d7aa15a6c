#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

// Path of a plug-in of this build: a test plug-in in $WEK_BUILD_DIR/tests/lib, else one of the
// system's in $WEK_BUILD_DIR/lib.
inline std::string pluginPath(const std::string& name) {
    const char* dir = std::getenv("WEK_BUILD_DIR");
    const std::string build = dir ? dir : ".";
    const std::string test = build + "/tests/lib/lib" + name + ".so";
    return access(test.c_str(), F_OK) == 0 ? test : build + "/lib/lib" + name + ".so";
}

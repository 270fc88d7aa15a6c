/*
 * Picks the device-manifest folder by trying places in a fixed order and returning the first that
 * exists. The environment comes first, then folders found from the running program's own path,
 * then fixed system folders. If the program's path cannot be read, the middle group is skipped.
 * The last resort is returned without checking that it exists.
 */
#include "core/server/manifest_directory.hpp"

#include "core/utils/logger.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace logger = wek::utils::logger;
namespace fs = std::filesystem;

namespace wek::server {

namespace {

// The error_code form does not throw; a path that cannot be examined counts as absent, and the
// search goes on.
bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The running program's path; empty when it does not fit the fixed buffer.
std::optional<fs::path> executablePath() {
    char buf[1024];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    // readlink cuts a long path without saying so and adds no terminator. A result that fills all
    // 1024 bytes may be cut, so 1023 is the longest accepted.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return fs::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace

std::string findManifestDirectory() {
    if (const char* dir = std::getenv("WEK_DEVICE_MANIFEST_DIR"); dir != nullptr && pathExists(dir)) {
        logger::info("Using device manifest directory from WEK_DEVICE_MANIFEST_DIR: {}", dir);
        return dir;
    }

    if (auto exe = executablePath()) {
        const char* home = std::getenv("HOME");
        if (home != nullptr && exe->string().rfind(std::string(home) + "/.wek-interface", 0) == 0) {
            fs::path user = fs::path(home) / ".wek-interface" / "lib" / ".wek-interface" / "devices";
            if (pathExists(user)) {
                logger::info("Using user installation device manifest directory: {}", user.string());
                return user.string();
            }
        }
        // For /opt/app/bin/server the first gives /opt/app/devices; for /w/a/b/c/server the second
        // gives /w/devices.
        for (const char* rel : {"../devices", "../../../devices"}) {
            fs::path joined = exe->parent_path() / rel;
            if (!pathExists(joined)) continue;
            std::error_code ec;
            fs::path chosen = fs::canonical(joined, ec);
            // If links cannot be resolved, the unresolved absolute path still serves.
            if (ec) chosen = fs::absolute(joined);
            logger::debug("Using exe-relative device manifest directory: {}", chosen.string());
            return chosen.string();
        }
    }

    struct Candidate {
        const char* path;
        const char* message;
    };
    for (const Candidate& c : {Candidate{"/usr/local/lib/wek-interface/devices", "Using system device manifest directory: {}"},
                               Candidate{"/etc/wek-interface/devices", "Using etc device manifest directory: {}"},
                               Candidate{"/opt/wek-interface/devices", "Using home/opt device manifest directory: {}"}}) {
        if (pathExists(c.path)) {
            logger::info(c.message, c.path);
            return c.path;
        }
    }
    logger::info("Using default device manifest directory: {}", "./devices");
    return "./devices";
}

}  // namespace wek::server

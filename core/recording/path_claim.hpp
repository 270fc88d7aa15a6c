#pragma once

#include <string>

namespace ws_utils {

// One writer's hold on its data file: no two writers of the process write into one file.
class PathClaim {
public:
    PathClaim() = default;
    ~PathClaim();
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;

    // Throws std::runtime_error "Recording file already in use: <path>" when another
    // writer holds the same file (paths compared after resolving the folder).
    void acquire(const std::string& path);
    void release();

private:
    std::string key_;
};

}  // namespace ws_utils

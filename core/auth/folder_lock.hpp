#pragma once

#include <chrono>
#include <filesystem>

namespace wek::auth {

// An exclusive lock between processes on one folder of the sign-in store (flock on the folder
// itself, so no lock file is left in the store), for a step that two servers sharing one home
// folder must not interleave: creating the device key, rotating a debug log. Waits at most
// wait for another holder; held() tells whether it was taken. Released when destroyed.
class FolderLock {
public:
    FolderLock(const std::filesystem::path& folder, std::chrono::milliseconds wait);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace wek::auth

#pragma once

#include <string>

namespace ws_utils {

// One writer's hold on its data file: no two writers write into one file, in this process or
// in any other. Inside the process the paths are compared (after resolving the folder); across
// processes an exclusive advisory lock (flock) on a regular file is taken before anything
// truncates it. A device such as /dev/null is not locked: several pipelines may write there.
class PathClaim {
public:
    PathClaim() = default;
    ~PathClaim();
    PathClaim(const PathClaim&) = delete;
    PathClaim& operator=(const PathClaim&) = delete;

    // Opens the file for writing without blocking (created when missing, never truncated
    // here; see open_output: a FIFO or socket is refused) and claims it. Throws
    // std::runtime_error "Recording file already in use: <path>" when another writer holds it;
    // false, with errno and failure() set and nothing held, when the file cannot be opened.
    bool acquire(const std::string& path);
    // Why the latest acquire returned false.
    const std::string& failure() const { return failure_; }
    // The open file, -1 when nothing is held.
    int fd() const { return fd_; }
    // True when acquire created the file (it did not exist before).
    bool created() const { return created_; }
    // Closes the file and lets the claim go; false (errno set) when closing reported an error.
    bool release();
    // An open that fails after acquire: removes the file when acquire created it (or, with
    // emptied, when the failed open already emptied it anyway), then releases.
    void abandon(bool emptied = false);

private:
    std::string key_;
    std::string path_;
    std::string failure_;
    int fd_ = -1;
    bool created_ = false;
};

}  // namespace ws_utils

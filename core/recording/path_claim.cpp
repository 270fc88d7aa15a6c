#include "core/recording/path_claim.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/recording/process_registry.hpp"

namespace ws_utils {

namespace {

// "records/csv/x.csv", "./records/csv/x.csv" and a symbolic link to the folder are one file.
std::string path_key(const std::string& path) {
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    if (ec) key = std::filesystem::absolute(path, ec).lexically_normal();
    return key.string();
}

}  // namespace

PathClaim::~PathClaim() { release(); }

void PathClaim::acquire(const std::string& path) {
    release();
    std::string key = path_key(path);
    if (!claim_recording_path(key)) throw std::runtime_error("Recording file already in use: " + path);
    key_ = std::move(key);
}

void PathClaim::release() {
    if (key_.empty()) return;
    release_recording_path(key_);
    key_.clear();
}

}  // namespace ws_utils

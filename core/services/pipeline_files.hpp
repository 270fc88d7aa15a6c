#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wek::services::executor {

// "wek/pipelines" under the system temporary directory (not created).
std::filesystem::path pipelinesFolder();

// Creates the pipelines folder (and "wek") as 0700 where missing; both must be real
// directories of this user, and are made private when others could write into them.
// Throws std::runtime_error otherwise.
std::filesystem::path ensurePipelinesFolder();

std::filesystem::path configFilePath(const std::filesystem::path& folder, const std::string& id);
std::filesystem::path handshakeFilePath(const std::filesystem::path& folder, const std::string& id);
// Where a runner writes the pipeline's log: "<id>.log" beside its handshake file.
std::filesystem::path pipelineLogPath(const std::filesystem::path& folder, const std::string& id);

// The size of a regular file (a symbolic link is not followed); empty when there is none.
std::optional<std::uintmax_t> regularFileSize(const std::filesystem::path& path);

// Writes text as a 0600 file, truncating an existing one, never through a symbolic link.
// False when the file cannot be opened or written; a file that was not written whole is removed.
bool writePrivateFile(const std::filesystem::path& path, const std::string& text);

// The whole of a regular file (a symbolic link is not followed, a FIFO or device not read),
// or empty when there is none, it cannot be read or it holds more than `limit` bytes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t limit);

// Removes a file; a missing one is no error. Never throws.
void removeQuietly(const std::filesystem::path& path);

// A socket file of this user that nobody accepts connections on.
bool isStaleOwnSocket(const std::string& path);
// Deletes the file when it is such a stale socket; false when it was left (or is gone).
// Throws std::runtime_error when the deletion itself fails.
bool removeStaleSocketFile(const std::string& path);

// Takes the lock that allows one executor_daemon per pipelines folder ("executor.lock" in
// it), held until the process ends and not passed on to runners. False, with the reason in
// `error`, when another process holds it or the file cannot be used.
bool lockPipelinesFolder(const std::filesystem::path& folder, std::string& error);

}  // namespace wek::services::executor

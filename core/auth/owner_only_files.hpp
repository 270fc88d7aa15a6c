#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace wek::auth {

// Files holding sign-in material: owner-only directories and files, never reached through
// a symbolic link (at the file's own name or at any folder on the way: each folder is opened
// in turn without following links, so store paths must be resolved ones), so nobody else can
// read or redirect what is written there. Only regular
// files with one name are opened (a FIFO, a device or a hard link in place of a file is
// refused), never in a way that blocks, and no read goes past what the file can hold.

// Creates the folder path when it is absent (its parent must exist) and makes sure it is a real
// directory owned by us that neither group nor others can write: ownerOnly gives it mode
// 0700, otherwise only group and other write are taken away. Throws std::runtime_error, naming
// the folder, when it is a symbolic link, not a directory, or owned by someone else.
void ensureSafeFolder(const std::filesystem::path& path, bool ownerOnly);
// The same checks without creating or changing anything: false when nothing is at path, throws
// as ensureSafeFolder does when something is but it is not such a folder (or group or others
// may write it).
bool checkSafeFolder(const std::filesystem::path& path);

// Writes data to a fresh owner-only file (mode 0600 before the first byte) in the same folder,
// syncs it and renames it over path, so readers see the old content or the new, never a part,
// and a failed or interrupted write leaves the old file as it was. Anything but a regular file
// at path (a link, a FIFO) is refused. False (and no temporary file left) on failure.
bool replaceOwnerOnlyFile(const std::filesystem::path& path, const std::string& data);
// The same: every file of the sign-in store is written this way.
bool writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& data);

// Removes the temporary files of writes that never finished (their process has ended) from
// folder; done once per folder and process, when the store is first opened.
void removeStaleTemporaryFiles(const std::filesystem::path& folder);

// What reading one file of the store found: nothing at the path, something refused (not a
// regular file, a second link, larger than maxBytes, unreadable), or its whole text.
struct StoreFile {
    enum class Status { Missing, Refused, Read };
    Status status = Status::Missing;
    std::string text;
    // Why it was not read, in words that follow the path ("is a FIFO, not a regular file",
    // "does not exist"); empty when it was.
    std::string reason;
};
// Reads path whole when it holds at most maxBytes. A file that others may read is warned
// about (by its path only). Refusals are logged at most once a second per kind, with a count.
StoreFile readStoreFile(const std::filesystem::path& path, std::size_t maxBytes);
// readStoreFile for a file the user keeps outside the store (a settings file): a link to it is
// followed and a second name is no harm, but it is read as a store file otherwise (never
// blocking, a regular file only, at most maxBytes).
StoreFile readUserFile(const std::filesystem::path& path, std::size_t maxBytes);
// The text of readStoreFile; nothing unless it was read.
std::optional<std::string> readFileNoFollow(const std::filesystem::path& path, std::size_t maxBytes);

// Appends one line to an owner-only file without following a symbolic link, never through a
// hard link; false on failure.
bool appendOwnerOnlyFile(const std::filesystem::path& path, const std::string& line);

// appendOwnerOnlyFile for a log: a line that would take the file past maxBytes first renames
// it to its backup (the name with ".1" before the extension, replacing an older backup). The
// rotation happens only under a lock on the folder between processes, so servers sharing a home
// folder lose no backup; the lock is never waited for: while another process holds it, lines are
// appended up to twice maxBytes and beyond that dropped (false), warned of once, and their count
// logged when a line is written again.
bool appendOwnerOnlyLog(const std::filesystem::path& path, const std::string& line, std::size_t maxBytes);

}  // namespace wek::auth

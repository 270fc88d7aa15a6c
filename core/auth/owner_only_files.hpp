#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wek::auth {

// Files holding sign-in material: owner-only directories and files, never reached through
// a symbolic link, so nobody else can read or redirect what is written there. Only regular
// files are opened, and never in a way that blocks (a FIFO in place of a file is refused).

// Creates the folder path when it is absent (its parent must exist) and makes sure it is a real
// directory owned by us that neither group nor others can write: ownerOnly gives it mode
// 0700, otherwise only group and other write are taken away. Throws std::runtime_error, naming
// the folder, when it is a symbolic link, not a directory, or owned by someone else.
void ensureSafeFolder(const std::filesystem::path& path, bool ownerOnly);

// Creates or truncates path with mode 0600 in force before the first byte, without
// following a symbolic link, and writes data; an existing file ends with 0600 too.
bool writeOwnerOnlyFile(const std::filesystem::path& path, const std::string& data);

// Writes data to a fresh owner-only file in the same folder and renames it over path, so
// readers see the old content or the new, never a part.
bool replaceOwnerOnlyFile(const std::filesystem::path& path, const std::string& data);

// The whole content of path, opened without following a symbolic link; nothing when it
// cannot be opened. A file that others may read is warned about (by its path only).
std::optional<std::string> readFileNoFollow(const std::filesystem::path& path);

// Appends one line to an owner-only file without following a symbolic link; false on failure.
bool appendOwnerOnlyFile(const std::filesystem::path& path, const std::string& line);

}  // namespace wek::auth

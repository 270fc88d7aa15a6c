#pragma once

#include <cstddef>
#include <string>

namespace ws_utils {

// Opens `path` for writing without ever blocking (created, mode 0644, when missing; never
// truncated here). Only a regular file or a character device (/dev/null, /dev/full) is taken: a
// FIFO would hold the open until a reader comes, and a socket, directory or block device is no
// recording file. Returns the descriptor, in blocking mode, or -1 with `why` saying what the path
// is or why it did not open; `created` tells whether this call made the file.
int open_output(const std::string& path, bool& created, std::string& why);

// Empties `fd` when it is a regular file with content (a device is left as it is). A file that is
// empty already is not truncated: on ext4 a truncation to zero makes the file's close write out
// everything written since, which a fresh recording has no need of. False, errno set, on failure.
bool empty_regular_file(int fd);

// Writes all `size` bytes at `data` to `fd`, again after EINTR or a short write. Empty on success,
// else why the rest did not go.
std::string write_all(int fd, const char* data, std::size_t size);

// Writes `text` as the whole content of `path` (opened as open_output does, a regular file
// emptied first), checking every write and the close. Empty on success, else why it failed;
// `created` as for open_output.
std::string write_whole_file(const std::string& path, const std::string& text, bool& created);

}  // namespace ws_utils

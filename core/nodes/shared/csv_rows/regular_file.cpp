#include "core/nodes/shared/csv_rows/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wek::nodes {

std::string regularFileProblem(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The reply names the file: a user with several sources sees which one is missing.
    if (fd < 0) return std::string(std::strerror(errno)) + ": " + path;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? std::string() : "not a regular file: " + path;
}

}  // namespace wek::nodes

/*
 * Serialises the JSON, writes it to a sibling file named after the process id, then renames that
 * over the target; once the temporary exists, a failed step removes it before throwing.
 */
#include "tools/graph_host/handshake.hpp"

#include "core/utils/write_all.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace wek::graph {

void writeHandshake(const std::string& path, const nlohmann::json& handshake) {
    // Invalid UTF-8 in a string is replaced rather than making dump() throw.
    const std::string text = handshake.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + temporary + ": " + std::strerror(errno));
    if (!wek::utils::writeAll(fd, text)) {
        // Saved first, since close() and unlink() may overwrite errno.
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(error));
    }
    // A failed close() can report a late write error, so the rename is then skipped.
    if (::close(fd) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace wek::graph

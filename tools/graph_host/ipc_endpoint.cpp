#include "tools/graph_host/ipc_endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace wek::graph {

std::string controlSocketPath(const std::string& pipelineId) {
    return "/tmp/wek-pipeline-" + pipelineId + "-control.sock";
}

std::string logSocketPath(const std::string& pipelineId) { return "/tmp/wek-pipeline-" + pipelineId + "-logs.sock"; }

std::size_t maxIpcPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

bool unixSocketInUse(const std::string& path) {
    if (path.size() > maxIpcPathLength()) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

void bindOwnerOnly(zmq::socket_t& socket, const std::string& path) {
    if (path.size() > maxIpcPathLength()) {
        throw std::runtime_error("socket path too long (" + std::to_string(path.size()) + " > " +
                                 std::to_string(maxIpcPathLength()) + "): " + path);
    }
    // The file is created by bind: a tight umask leaves no moment in which others may connect.
    const mode_t previous = ::umask(0077);
    try {
        socket.bind("ipc://" + path);
    } catch (...) {
        ::umask(previous);
        throw;
    }
    ::umask(previous);
    ::chmod(path.c_str(), 0600);
}

void SocketFile::remember(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return;
    path_ = path;
    device_ = info.st_dev;
    inode_ = info.st_ino;
}

void SocketFile::removeIfOurs() {
    if (path_.empty()) return;
    struct stat info {};
    if (::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
    path_.clear();
}

}  // namespace wek::graph

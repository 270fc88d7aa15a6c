#include "core/utils/ipc_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace wek::utils {

namespace {

constexpr const char* kIpcPrefix = "ipc://";

// umask is per process: two binds restoring each other's value could leave 077 behind.
std::mutex& umaskMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

std::string ipcFilePath(const std::string& endpoint) {
    const std::string prefix = kIpcPrefix;
    if (endpoint.rfind(prefix, 0) != 0 || endpoint.size() == prefix.size()) return {};
    if (endpoint[prefix.size()] == '@') return {};
    return endpoint.substr(prefix.size());
}

std::size_t maxIpcPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

std::optional<pid_t> ipcSocketListenerPid(const std::string& path) {
    if (path.empty() || path.size() > maxIpcPathLength()) return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    std::optional<pid_t> listener;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        listener = 0;
#if defined(SO_PEERCRED)
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) listener = credentials.pid;
#elif defined(LOCAL_PEERPID)
        pid_t pid = 0;
        socklen_t size = sizeof pid;
        if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &size) == 0) listener = pid;
#endif
    }
    ::close(fd);
    return listener;
}

bool ipcSocketInUse(const std::string& path) { return ipcSocketListenerPid(path).has_value(); }

IpcSocketFile bindOwnerOnly(zmq::socket_t& socket, const std::string& endpoint) {
    const std::string requested = ipcFilePath(endpoint);
    if (requested.empty()) {
        socket.bind(endpoint);
        return {};
    }
    if (requested != "*" && requested.size() > maxIpcPathLength()) {
        throw std::runtime_error("ipc socket path too long (" + std::to_string(requested.size()) + " > " +
                                 std::to_string(maxIpcPathLength()) + "): " + requested);
    }

    std::lock_guard<std::mutex> lock(umaskMutex());
    const mode_t previous = ::umask(0077);
    try {
        socket.bind(endpoint);
    } catch (...) {
        ::umask(previous);
        throw;
    }
    ::umask(previous);

    // The wildcard form picks its own file; the socket knows which.
    const std::string bound = socket.get(zmq::sockopt::last_endpoint);
    const std::string path = ipcFilePath(bound);
    struct stat info {};
    std::string problem;
    if (::chmod(path.c_str(), 0600) != 0) {
        problem = std::strerror(errno);
    } else if (::lstat(path.c_str(), &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0600) {
        problem = "not an owner-only socket of ours";
    }
    if (!problem.empty()) {
        try {
            socket.unbind(bound);
        } catch (const zmq::error_t&) {
            // Unbinding is best effort; the error below is what the caller must see.
        }
        throw std::runtime_error("cannot make ipc socket file " + path + " owner-only: " + problem);
    }
    return IpcSocketFile(path, static_cast<unsigned long long>(info.st_dev),
                         static_cast<unsigned long long>(info.st_ino));
}

IpcSocketFile::~IpcSocketFile() { remove(); }

IpcSocketFile::IpcSocketFile(IpcSocketFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), device_(other.device_), inode_(other.inode_) {}

IpcSocketFile& IpcSocketFile::operator=(IpcSocketFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

void IpcSocketFile::remove() noexcept {
    if (path_.empty()) return;
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device_ &&
        static_cast<unsigned long long>(info.st_ino) == inode_) {
        ::unlink(path_.c_str());
    }
    path_.clear();
}

}  // namespace wek::utils

/*
 * Binds ZeroMQ sockets so that an ipc endpoint is reachable by its owner only and no foreign file
 * is replaced. bindOwnerOnly first asks bindProblem, which checks a tcp port or inspects what
 * stands at the ipc path and probes it for a listener. It then binds under a tight umask, verifies
 * the file's mode and owner, and returns an IpcSocketFile. That object remembers the file's device
 * and inode and unlinks it at the end of its life. The process-wide umask is the one shared state,
 * guarded by a mutex.
 */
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

// One byte of sun_path is kept for the terminating NUL.
std::size_t maxIpcPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

std::optional<pid_t> ipcSocketListenerPid(const std::string& path) {
    // The length bound keeps the memcpy below inside sun_path, and the zeroed address then
    // supplies the NUL after the path.
    if (path.empty() || path.size() > maxIpcPathLength()) return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    std::optional<pid_t> listener;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // Set before the credentials are asked for, so a listener whose pid cannot be read still
        // counts as present.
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

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a socket";
}

// "tcp://HOST:PORT": PORT must be "*" or a whole number up to 65535 (libzmq would take the low
// bits of a larger one and listen elsewhere than the address says).
std::string tcpPortProblem(const std::string& endpoint) {
    const std::string prefix = "tcp://";
    if (endpoint.rfind(prefix, 0) != 0) return {};
    const std::size_t colon = endpoint.find_last_of(':');
    if (colon == std::string::npos || colon < prefix.size()) return "address " + endpoint + " names no port";
    const std::string port = endpoint.substr(colon + 1);
    if (port == "*") return {};
    // At most five digits reach std::stoul, so it can neither throw nor overflow. "70000" passes
    // here and is refused by the range test; an empty port fails here.
    bool digits = !port.empty() && port.size() <= 5;
    for (const char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoul(port) > 65535) {
        return "address " + endpoint + ": port \"" + port + "\" is not a number from 0 to 65535 (or * for any free port)";
    }
    return {};
}

}  // namespace

std::string bindProblem(const std::string& endpoint) {
    if (std::string problem = tcpPortProblem(endpoint); !problem.empty()) return problem;
    const std::string path = ipcFilePath(endpoint);
    // With "*" ZeroMQ picks the file name itself, so there is no path to inspect yet.
    if (path.empty() || path == "*") return {};
    if (path.size() > maxIpcPathLength()) {
        return "ipc socket path too long (" + std::to_string(path.size()) + " > " +
               std::to_string(maxIpcPathLength()) + "): " + path;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link is judged as a link even when it points to a
    // socket. Only ENOENT means the path is free; any other error refuses the bind, as nothing is
    // known about what stands there.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return "cannot look at " + path + ": " + std::strerror(errno);
    }
    // A bind unlinks whatever stands at the path: only a socket file of ours that nobody
    // listens on (left by a process that ended) may go.
    if (!S_ISSOCK(info.st_mode)) {
        return "refusing to bind " + path + ": it is " + kindOf(info.st_mode) +
               ", not a socket; it was left as it is (remove it or choose another path)";
    }
    if (info.st_uid != ::geteuid()) {
        return "refusing to bind " + path + ": the socket file belongs to another user (uid " +
               std::to_string(info.st_uid) + "); it was left as it is";
    }
    if (ipcSocketInUse(path)) {
        return "refusing to bind " + path + ": another process listens on it";
    }
    return {};
}

IpcSocketFile bindOwnerOnly(zmq::socket_t& socket, const std::string& endpoint) {
    const std::string requested = ipcFilePath(endpoint);
    // No file to protect here, so only the tcp port rule applies and the returned object has
    // nothing to remove.
    if (requested.empty()) {
        if (const std::string problem = tcpPortProblem(endpoint); !problem.empty()) throw std::runtime_error(problem);
        socket.bind(endpoint);
        return {};
    }
    if (const std::string problem = bindProblem(endpoint); !problem.empty()) throw std::runtime_error(problem);

    std::lock_guard<std::mutex> lock(umaskMutex());
    // Group and other bits are masked at creation, so there is no moment between bind and chmod in
    // which another user could connect.
    const mode_t previous = ::umask(0077);
    try {
        socket.bind(endpoint);
    } catch (...) {
        ::umask(previous);
        // The umask is put back on this path too; otherwise a failed bind would leave 0077 in
        // force for the whole process.
        throw;
    }
    ::umask(previous);

    // The wildcard form picks its own file; the socket knows which.
    const std::string bound = socket.get(zmq::sockopt::last_endpoint);
    const std::string path = ipcFilePath(bound);
    struct stat info {};
    std::string problem;
    // The umask can only clear bits, so the owner's execute bit may remain: 0777 under 0077 gives
    // 0700. chmod makes it exactly 0600, and lstat then confirms the result on the file itself.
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
    // Device and inode are recorded now, while the file is known to be the one just bound;
    // remove() compares against them.
    return IpcSocketFile(path, static_cast<unsigned long long>(info.st_dev),
                         static_cast<unsigned long long>(info.st_ino));
}

IpcSocketFile::~IpcSocketFile() { remove(); }

// Emptying the other path hands over ownership: the moved-from destructor then returns early, so
// its leftover device and inode do not matter.
IpcSocketFile::IpcSocketFile(IpcSocketFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), device_(other.device_), inode_(other.inode_) {}

IpcSocketFile& IpcSocketFile::operator=(IpcSocketFile&& other) noexcept {
    // Without this test a self-move would unlink the very file it is meant to keep.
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
    // A file rebound at the same path by another process has a different identity and stays.
    if (::lstat(path_.c_str(), &info) == 0 && static_cast<unsigned long long>(info.st_dev) == device_ &&
        static_cast<unsigned long long>(info.st_ino) == inode_) {
        ::unlink(path_.c_str());
    }
    // Cleared whether or not anything was unlinked, so a later call or the destructor does
    // nothing.
    path_.clear();
}

}  // namespace wek::utils

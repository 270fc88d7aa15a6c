#pragma once

#include <zmq.hpp>

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace wek::utils {

// The socket file that a bind of ours created. Removed by remove() or the destructor, but
// only while it is still that file: a later process may have bound its own at the same path.
class IpcSocketFile {
public:
    IpcSocketFile() = default;
    ~IpcSocketFile();
    IpcSocketFile(IpcSocketFile&& other) noexcept;
    IpcSocketFile& operator=(IpcSocketFile&& other) noexcept;
    IpcSocketFile(const IpcSocketFile&) = delete;
    IpcSocketFile& operator=(const IpcSocketFile&) = delete;

    // Empty when the endpoint has no file (tcp, abstract ipc) or after remove().
    const std::string& path() const { return path_; }
    // Idempotent; never throws.
    void remove() noexcept;

private:
    friend IpcSocketFile bindOwnerOnly(zmq::socket_t& socket, const std::string& endpoint);
    IpcSocketFile(std::string path, unsigned long long device, unsigned long long inode)
        : path_(std::move(path)), device_(device), inode_(inode) {}

    std::string path_;
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
};

// Why `endpoint` must not be bound, in words naming it; empty when it may. A tcp port must be "*"
// or 0 to 65535. An ipc path may hold nothing yet, or a socket file of ours that nobody listens
// on (it is replaced); anything else there (a file, FIFO, link, folder, another user's socket,
// a live socket) is refused, since binding would unlink it.
std::string bindProblem(const std::string& endpoint);

// Binds `socket` to `endpoint`, first refusing what bindProblem refuses (std::runtime_error).
// For an "ipc://" endpoint with a file, no other user can ever
// connect: the file is created under umask 077 (set and restored under a process-wide lock,
// so files other threads create meanwhile are at most stricter), then must be a socket of ours
// with mode 0600, or the bind is undone and std::runtime_error thrown. A failed bind throws
// zmq::error_t. Other
// endpoints are bound as they are and give an empty IpcSocketFile.
IpcSocketFile bindOwnerOnly(zmq::socket_t& socket, const std::string& endpoint);

// The file path of an "ipc://" endpoint ("*" for the wildcard form); empty for other
// transports and the abstract namespace.
std::string ipcFilePath(const std::string& endpoint);

// True when a process accepts connections on the AF_UNIX socket file at `path`. The probe
// connects and sends nothing.
bool ipcSocketInUse(const std::string& path);
// The process that accepts connections on the socket file at `path` (its credentials at the
// time it began to listen): empty when nobody does, 0 when the platform cannot tell who.
std::optional<pid_t> ipcSocketListenerPid(const std::string& path);

// Longest path an ipc:// endpoint can bind (the AF_UNIX address limit).
std::size_t maxIpcPathLength();

}  // namespace wek::utils

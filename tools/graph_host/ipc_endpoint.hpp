#pragma once

#include <zmq.hpp>

#include <string>

namespace wek::graph {

// "/tmp/wek-pipeline-<id>-control.sock", the file that adoption looks for.
std::string controlSocketPath(const std::string& pipelineId);
std::string logSocketPath(const std::string& pipelineId);
// Longest path an ipc:// endpoint can bind (the AF_UNIX address limit).
std::size_t maxIpcPathLength();

// True when a process accepts connections on the AF_UNIX socket file at `path`.
bool unixSocketInUse(const std::string& path);

// Binds `socket` to "ipc://" + path with a socket file only the owner may use (0600).
void bindOwnerOnly(zmq::socket_t& socket, const std::string& path);

// Remembers which file a bind created, and removes it later only if it is still that file
// (a later runner of the same pipeline id may have bound its own meanwhile).
class SocketFile {
public:
    void remember(const std::string& path);
    void removeIfOurs();

private:
    std::string path_;
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
};

}  // namespace wek::graph

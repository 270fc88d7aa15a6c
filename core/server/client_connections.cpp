#include "core/server/client_connections.hpp"

namespace wek {

void ClientConnections::end(int fd, Descriptor& d, std::vector<std::string>& ended) {
    if (d.owner.empty()) return;
    auto it = clientFd.find(d.owner);
    if (it != clientFd.end() && it->second == fd) {
        clientFd.erase(it);
        ended.push_back(d.owner);
    }
    d.lastEnded = std::move(d.owner);
    d.lastEndedConnection = d.ownerConnection;
    d.owner.clear();
}

std::vector<std::string> ClientConnections::accepted(int fd) {
    std::vector<std::string> ended;
    Descriptor& d = descriptors[fd];
    ++d.connections;
    d.open = true;
    // A client of an earlier connection on this descriptor: that one has ended.
    if (!d.owner.empty() && d.ownerConnection < d.connections) end(fd, d, ended);
    return ended;
}

std::vector<std::string> ClientConnections::disconnected(int fd) {
    std::vector<std::string> ended;
    auto it = descriptors.find(fd);
    if (it == descriptors.end()) return ended;
    Descriptor& d = it->second;
    d.open = false;
    // A client inferred to be on a later connection whose accept is still to come stays.
    if (!d.owner.empty() && d.ownerConnection <= d.connections) end(fd, d, ended);
    return ended;
}

std::vector<std::string> ClientConnections::message(int fd, const std::string& clientId) {
    std::vector<std::string> ended;
    Descriptor& d = descriptors[fd];
    if (d.owner == clientId) return ended;
    // Sent before its connection was seen to end: nothing to tie the client to.
    if (!d.open) return ended;
    // A message still queued from the connection that ended last on this descriptor.
    if (clientId == d.lastEnded && (d.lastEndedConnection == d.connections || !d.owner.empty())) return ended;

    uint64_t connection = d.connections;
    if (!d.owner.empty()) {
        // One connection never changes its routing id: the earlier client's connection has
        // ended, and its disconnect (and this one's accept) are still to come.
        if (d.ownerConnection == d.connections) connection = d.connections + 1;
        end(fd, d, ended);
    }
    // The same client back on another connection before its end was noticed keeps its state:
    // its earlier descriptor no longer speaks for it.
    auto known = clientFd.find(clientId);
    if (known != clientFd.end() && known->second != fd) {
        auto other = descriptors.find(known->second);
        if (other != descriptors.end() && other->second.owner == clientId) other->second.owner.clear();
    }
    clientFd[clientId] = fd;
    d.owner = clientId;
    d.ownerConnection = connection;
    return ended;
}

void ClientConnections::clear() {
    descriptors.clear();
    clientFd.clear();
}

}  // namespace wek

#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace wek {

// Which client (routing id) uses which connection of the ROUTER socket, from the socket
// monitor's accept and disconnect events and the descriptor each message came on. Every
// call returns the clients whose connection is now known to have ended.
//
// Descriptors are reused. The events and the messages reach us on two channels, so either
// may lag: a message with a new routing id on a descriptor whose earlier client has not been
// seen to disconnect ends that earlier client, and the disconnect that follows late is then
// that earlier connection's and must not touch the new client.
class ClientConnections {
public:
    std::vector<std::string> accepted(int fd);
    std::vector<std::string> disconnected(int fd);
    std::vector<std::string> message(int fd, const std::string& clientId);
    void clear();

    // Clients currently tied to a live connection.
    std::size_t size() const { return clientFd.size(); }

private:
    struct Descriptor {
        uint64_t connections = 0;  // accept events seen on it
        bool open = false;         // the latest accepted connection has not been seen to end
        std::string owner;         // the client on the descriptor, empty when none is known
        uint64_t ownerConnection = 0;
        std::string lastEnded;     // the client whose connection on it ended last
        uint64_t lastEndedConnection = 0;
    };
    void end(int fd, Descriptor& d, std::vector<std::string>& ended);

    std::unordered_map<int, Descriptor> descriptors;
    std::unordered_map<std::string, int> clientFd;
};

}  // namespace wek

#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace wek {

// Which client (routing id) uses which connection of the ROUTER socket, from the socket
// monitor's accept and disconnect events and the descriptor each message came on. Every
// call returns the clients whose connection is now known to have ended.
//
// Descriptors are reused, and the events and the messages reach us on two channels, so
// either may lag the other: a message may be read after its connection ended and the next
// one was accepted on the same descriptor, or before its own accept. A message is therefore
// never tied to one connection; its client is known to be on one no earlier than the count of
// routing ids seen on the descriptor says, and no later than the accepts seen (or that count,
// when it is ahead). The client ends once every connection up to that bound has ended, or
// when a new routing id speaks on the descriptor (one connection never changes its routing id,
// and a descriptor carries one connection at a time).
class ClientConnections {
public:
    std::vector<std::string> accepted(int fd);
    std::vector<std::string> disconnected(int fd);
    std::vector<std::string> message(int fd, const std::string& clientId);
    void clear();

    // Clients currently tied to a live connection.
    std::size_t size() const { return clientFd.size(); }
    bool contains(const std::string& clientId) const { return clientFd.count(clientId) != 0; }

private:
    // Consecutive messages of one routing id on a descriptor: one connection, or one client
    // back on a later one.
    struct Run {
        std::string client;
        uint64_t earliest = 0;  // the earliest connection it can have come on
        uint64_t latest = 0;    // the latest one
        bool tied = false;
    };
    struct Descriptor {
        uint64_t connections = 0;  // accept events seen on it
        bool open = false;         // the latest accepted connection has not been seen to end
        std::deque<Run> runs;      // the latest few, oldest first
        // Every connection up to this one has ended.
        uint64_t endedThrough() const { return open ? connections - 1 : connections; }
    };
    void tie(int fd, Run& run);
    void untie(int fd, Run& run, std::vector<std::string>* ended);
    // Ends the tied runs whose latest connection has ended.
    void sweep(int fd, Descriptor& d, std::vector<std::string>& ended);

    std::unordered_map<int, Descriptor> descriptors;
    std::unordered_map<std::string, int> clientFd;
};

}  // namespace wek

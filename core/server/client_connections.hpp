#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wek {

// Which clients (routing ids) can still have a connection on the ROUTER socket, from the
// socket monitor's accept and disconnect events and the descriptor each message came on.
// Each call returns the clients that now certainly have none.
//
// What ZeroMQ guarantees, and all this relies on: a descriptor carries one connection at a
// time; a connection's accept is reported before any of its messages can be read; the
// messages of one routing id are read in the order of its connections (a second connection
// with the same id is refused until every message of the first was read). Messages of
// different routing ids are not read in the order they arrived, even on one descriptor.
// So a client whose last message was read while a descriptor had seen n accepts was on one
// of those n connections, and it has certainly ended once n connections there have ended.
// Where that cannot decide (the client's message was read after its connection closed and
// the descriptor had already been taken by another), the client stays: a send to it that
// fails ends it, and otherwise `idle` does once it has been neither heard nor reached for a while.
class ClientConnections {
public:
    using Clock = std::chrono::steady_clock;

    std::vector<std::string> accepted(int fd);
    std::vector<std::string> disconnected(int fd);
    std::vector<std::string> message(int fd, const std::string& clientId, Clock::time_point now = Clock::now());
    // The client was found gone another way (a send to it found no connection).
    void forget(const std::string& clientId);
    // Clients that share an open connection's bound with another and have not been heard from
    // since `heardBefore`; `reachedSince(id)` says whether a send reached the client meanwhile.
    template <typename Reached>
    std::vector<std::string> idle(Clock::time_point heardBefore, Reached reachedSince);
    void clear();

    // Clients that may still have a connection.
    std::size_t size() const { return clients.size(); }
    bool contains(const std::string& clientId) const { return clients.count(clientId) != 0; }
    // Whether the client's connection cannot be told from another client's.
    bool uncertain(const std::string& clientId) const;

private:
    struct Descriptor {
        uint64_t accepts = 0;
        uint64_t ends = 0;  // connections on it seen to end: the first `ends` of them
        std::unordered_set<std::string> clients;  // last heard on this descriptor
    };
    struct Client {
        int fd = -1;
        uint64_t bound = 0;  // its connection is one of the first `bound` on fd
        Clock::time_point heard{};
    };
    void sweep(Descriptor& d, std::vector<std::string>& ended);
    void drop(const std::string& clientId);

    std::unordered_map<int, Descriptor> descriptors;
    std::unordered_map<std::string, Client> clients;
};

template <typename Reached>
std::vector<std::string> ClientConnections::idle(Clock::time_point heardBefore, Reached reachedSince) {
    std::vector<std::string> ended;
    for (const auto& [id, client] : clients) {
        if (client.heard < heardBefore && uncertain(id) && !reachedSince(id, client.heard)) ended.push_back(id);
    }
    for (const auto& id : ended) drop(id);
    return ended;
}

}  // namespace wek

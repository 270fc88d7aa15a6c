#include "core/server/client_connections.hpp"

namespace wek {

void ClientConnections::sweep(Descriptor& d, std::vector<std::string>& ended) {
    for (auto it = d.clients.begin(); it != d.clients.end();) {
        const auto client = clients.find(*it);
        if (client != clients.end() && client->second.bound > d.ends) {
            ++it;
            continue;
        }
        if (client != clients.end()) clients.erase(client);
        ended.push_back(*it);
        it = d.clients.erase(it);
    }
}

std::vector<std::string> ClientConnections::accepted(int fd) {
    std::vector<std::string> ended;
    Descriptor& d = descriptors[fd];
    // One connection at a time: an open one whose end was not reported has ended too.
    if (d.ends < d.accepts) {
        d.ends = d.accepts;
        sweep(d, ended);
    }
    ++d.accepts;
    return ended;
}

std::vector<std::string> ClientConnections::disconnected(int fd) {
    std::vector<std::string> ended;
    auto it = descriptors.find(fd);
    if (it == descriptors.end()) return ended;
    Descriptor& d = it->second;
    d.ends = d.accepts;
    sweep(d, ended);  // the counts stay: a late message on it is still told apart
    return ended;
}

std::vector<std::string> ClientConnections::message(int fd, const std::string& clientId, Clock::time_point now) {
    std::vector<std::string> ended;
    Descriptor& d = descriptors[fd];
    auto [it, fresh] = clients.try_emplace(clientId);
    Client& client = it->second;
    // Heard on another descriptor: ZeroMQ let this connection in, so the earlier one is over.
    if (!fresh && client.fd != fd) {
        if (auto other = descriptors.find(client.fd); other != descriptors.end()) other->second.clients.erase(clientId);
    }
    client.fd = fd;
    // An accept is reported before its connection's messages; without one seen, the message
    // counts as one of the descriptor's first connection.
    client.bound = d.accepts != 0 ? d.accepts : 1;
    client.heard = now;
    d.clients.insert(clientId);
    if (client.bound <= d.ends) sweep(d, ended);  // read after its connection closed
    return ended;
}

void ClientConnections::drop(const std::string& clientId) {
    const auto it = clients.find(clientId);
    if (it == clients.end()) return;
    if (auto d = descriptors.find(it->second.fd); d != descriptors.end()) d->second.clients.erase(clientId);
    clients.erase(it);
}

void ClientConnections::forget(const std::string& clientId) { drop(clientId); }

bool ClientConnections::uncertain(const std::string& clientId) const {
    const auto it = clients.find(clientId);
    if (it == clients.end()) return false;
    const auto d = descriptors.find(it->second.fd);
    if (d == descriptors.end()) return false;
    for (const auto& other : d->second.clients) {
        if (other == clientId) continue;
        const auto o = clients.find(other);
        if (o != clients.end() && o->second.bound == it->second.bound) return true;
    }
    return false;
}

void ClientConnections::clear() {
    descriptors.clear();
    clients.clear();
}

}  // namespace wek

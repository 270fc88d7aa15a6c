#include "core/server/client_connections.hpp"

#include <algorithm>

namespace wek {

namespace {
// Runs remembered per descriptor: enough to recognise a late message of an earlier client.
constexpr std::size_t kRunsKept = 8;
}  // namespace

void ClientConnections::tie(int fd, Run& run) {
    // The same client back on another descriptor keeps its state: the earlier descriptor no
    // longer speaks for it.
    if (auto known = clientFd.find(run.client); known != clientFd.end() && known->second != fd) {
        if (auto other = descriptors.find(known->second); other != descriptors.end()) {
            for (Run& r : other->second.runs) {
                if (r.client == run.client) r.tied = false;
            }
        }
    }
    clientFd[run.client] = fd;
    run.tied = true;
}

void ClientConnections::untie(int fd, Run& run, std::vector<std::string>* ended) {
    if (!run.tied) return;
    run.tied = false;
    auto it = clientFd.find(run.client);
    if (it == clientFd.end() || it->second != fd) return;
    clientFd.erase(it);
    if (ended != nullptr) ended->push_back(run.client);
}

void ClientConnections::sweep(int fd, Descriptor& d, std::vector<std::string>& ended) {
    for (Run& run : d.runs) {
        if (run.tied && run.latest <= d.endedThrough()) untie(fd, run, &ended);
    }
}

std::vector<std::string> ClientConnections::accepted(int fd) {
    std::vector<std::string> ended;
    Descriptor& d = descriptors[fd];
    ++d.connections;
    d.open = true;
    sweep(fd, d, ended);  // a client of an earlier connection whose disconnect was missed
    return ended;
}

std::vector<std::string> ClientConnections::disconnected(int fd) {
    std::vector<std::string> ended;
    auto it = descriptors.find(fd);
    if (it == descriptors.end()) return ended;
    it->second.open = false;
    sweep(fd, it->second, ended);
    return ended;
}

std::vector<std::string> ClientConnections::message(int fd, const std::string& clientId) {
    std::vector<std::string> ended;
    Descriptor& d = descriptors[fd];
    auto seen = std::find_if(d.runs.rbegin(), d.runs.rend(), [&](const Run& r) { return r.client == clientId; });
    if (seen != d.runs.rend()) {
        // A late message of a connection before the latest speaker's: nothing changes.
        if (seen != d.runs.rbegin()) return ended;
        Run& last = d.runs.back();
        if (last.tied) return ended;
        // Ended, and heard again: a late message, or the client back on a later connection.
        last.latest = std::max(last.earliest, d.connections);
        if (last.latest > d.endedThrough()) tie(fd, last);
        return ended;
    }
    // A new routing id: the clients heard before on this descriptor were on earlier
    // connections, which have ended.
    for (Run& r : d.runs) untie(fd, r, &ended);
    Run run;
    run.client = clientId;
    run.earliest = d.runs.empty() ? 1 : d.runs.back().earliest + 1;
    run.latest = std::max(run.earliest, d.connections);
    d.runs.push_back(std::move(run));
    if (d.runs.size() > kRunsKept) d.runs.pop_front();  // untied: only the last run can be tied
    // Read after its connection was seen to end: nothing to tie the client to.
    if (d.runs.back().latest > d.endedThrough()) tie(fd, d.runs.back());
    return ended;
}

void ClientConnections::clear() {
    descriptors.clear();
    clientFd.clear();
}

}  // namespace wek

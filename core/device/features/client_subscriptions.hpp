#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wek::device::stubs::kadrel::features {

// A feature's subscriptions by id, each with the client that made it (the server's routing id;
// empty for none), so that a client's removal ends its own even when the server no longer
// holds a record of them (after a "reset"). Not locked: the owning feature guards it.
template <class Value>
class ClientSubscriptions {
public:
    struct Entry {
        std::string client;
        Value value;
    };

    // False, and nothing changed, when the id is taken.
    bool add(std::uint64_t id, const std::string& client, Value value) {
        return entries_.emplace(id, Entry{client, std::move(value)}).second;
    }

    // With an owner, only that client's id is removed: another client's ends nothing, as an
    // unknown id does. True when one was removed.
    bool remove(std::uint64_t id, const std::string* owner = nullptr) {
        const auto it = entries_.find(id);
        if (it == entries_.end() || (owner != nullptr && it->second.client != *owner)) return false;
        entries_.erase(it);
        return true;
    }

    // Removes the client's subscriptions and returns their ids; none for the empty client.
    std::vector<std::uint64_t> removeClient(const std::string& client) {
        std::vector<std::uint64_t> ids;
        if (client.empty()) return ids;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.client == client) {
                ids.push_back(it->first);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        return ids;
    }

    bool contains(std::uint64_t id) const { return entries_.count(id) != 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::unordered_map<std::uint64_t, Entry>& entries() const { return entries_; }

private:
    std::unordered_map<std::uint64_t, Entry> entries_;
};

}  // namespace wek::device::stubs::kadrel::features

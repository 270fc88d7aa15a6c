#include "core/server/client_table.hpp"

namespace wek {

uint64_t ClientTable::received(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    Entry& e = entries[clientId];
    ++e.inFlight;
    if (!e.live) {
        if (e.counted) --counted;
        e.generation = ++nextGeneration;
        e.live = true;
        e.counted = false;
        e.removing = false;
    }
    return e.generation;
}

uint64_t ClientTable::gone(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    // Unknown (never heard, or already removed): whatever the stub still holds for it goes.
    auto [it, fresh] = entries.try_emplace(clientId);
    Entry& e = it->second;
    if (fresh) e.generation = ++nextGeneration;
    if (e.live) {
        e.live = false;
        if (e.counted) --counted;
        e.counted = false;
    }
    e.removing = true;
    return e.generation;
}

bool ClientTable::begin(const std::string& clientId, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(clientId);
    if (it == entries.end() || it->second.generation != generation || !it->second.live) return false;
    if (!it->second.counted) {
        it->second.counted = true;
        ++counted;
    }
    return true;
}

bool ClientTable::end(const std::string& clientId, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(clientId);
    if (it == entries.end()) return false;
    Entry& e = it->second;
    if (e.inFlight != 0) --e.inFlight;
    const bool leftovers = e.generation == generation && !e.live;
    if (leftovers) e.removing = true;
    eraseIfDone(it);
    return leftovers;
}

bool ClientTable::removalDue(const std::string& clientId, uint64_t generation) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(clientId);
    return it != entries.end() && it->second.generation == generation && !it->second.live;
}

void ClientTable::removed(const std::string& clientId, uint64_t generation) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(clientId);
    if (it == entries.end() || it->second.generation != generation || it->second.live) return;
    it->second.removing = false;
    eraseIfDone(it);
}

void ClientTable::eraseIfDone(std::unordered_map<std::string, Entry>::iterator it) {
    const Entry& e = it->second;
    if (!e.live && !e.removing && e.inFlight == 0) entries.erase(it);
}

void ClientTable::add(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    Entry& e = entries[clientId];
    if (!e.live) {
        e.generation = ++nextGeneration;
        e.live = true;
        e.removing = false;
    }
    if (!e.counted) {
        e.counted = true;
        ++counted;
    }
}

std::size_t ClientTable::connectedCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counted;
}

bool ClientTable::connected(const std::string& clientId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(clientId);
    return it != entries.end() && it->second.live && it->second.counted;
}

std::vector<std::string> ClientTable::connectedIds() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> ids;
    for (const auto& [id, e] : entries) {
        if (e.live && e.counted) ids.push_back(id);
    }
    return ids;
}

void ClientTable::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    counted = 0;
}

}  // namespace wek

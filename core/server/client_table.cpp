/*
 * Maps each routing id to the record of its current life, under one mutex. received creates the
 * entry, begin marks it counted when a request starts, and gone or clear takes it out. The counter
 * moves together with the counted flags, so connectedCount needs no scan. Callers share ownership
 * of records, which therefore outlive their entry.
 */
#include "core/server/client_table.hpp"

namespace wek {

ClientTable::Record ClientTable::received(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    Entry& e = entries[clientId];
    // A new entry is filled under the same lock, so no stored record is null.
    if (!e.record) e.record = std::make_shared<ClientRecord>(clientId, ++nextGeneration);
    return e.record;
}

ClientTable::Record ClientTable::gone(const std::string& clientId) {
    std::lock_guard<std::mutex> lock(mutex);
    Record record;
    if (const auto it = entries.find(clientId); it != entries.end()) {
        // Moving the record out leaves the entry empty, so it is erased before the lock is
        // released.
        record = std::move(it->second.record);
        if (it->second.counted) --counted;
        entries.erase(it);
    } else {
        record = std::make_shared<ClientRecord>(clientId, ++nextGeneration);
    }
    record->markGone();
    return record;
}

bool ClientTable::begin(const Record& record) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(record->id());
    // Compares the pointer, not the id: a request read in an earlier life finds another record
    // here and is refused.
    if (it == entries.end() || it->second.record != record) return false;
    if (!it->second.counted) {
        it->second.counted = true;
        ++counted;
    }
    return true;
}

bool ClientTable::succeeded(const ClientRecord& record) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(record.id());
    // False when the id has no entry or still maps to this very record.
    return it != entries.end() && it->second.record.get() != &record;
}

std::size_t ClientTable::connectedCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counted;
}

std::vector<std::string> ClientTable::connectedIds() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> ids;
    for (const auto& [id, e] : entries) {
        if (e.counted) ids.push_back(id);
    }
    return ids;
}

std::vector<ClientTable::Record> ClientTable::records() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Record> out;
    out.reserve(entries.size());
    for (const auto& [id, e] : entries) out.push_back(e.record);
    return out;
}

std::vector<ClientTable::Record> ClientTable::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Record> out;
    out.reserve(entries.size());
    for (auto& [id, e] : entries) out.push_back(std::move(e.record));
    entries.clear();
    counted = 0;
    return out;
}

}  // namespace wek

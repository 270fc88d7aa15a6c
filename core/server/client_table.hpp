#pragma once

#include "core/server/client_record.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wek {

// The live generation of each client. A record is made when the first message of a client's
// life is read and leaves the table when the transport finds the client gone; the removal then
// owns it. Requests carry the record they were read in, so one read before its client was found
// gone (and run after) works on that old record, never on a newer life of the same routing id.
class ClientTable {
public:
    using Record = std::shared_ptr<ClientRecord>;

    // Receive thread, for each message: the record of the client's current life.
    Record received(const std::string& clientId);
    // The transport found the client gone: its record, out of the table and marked gone (a fresh
    // empty one when the client was not known, so what the stub may hold for it still goes).
    Record gone(const std::string& clientId);
    // A request of that record starts: true when its client still lives (it then counts as
    // connected from now on).
    bool begin(const Record& record);
    // Whether a newer life of the record's routing id is in the table.
    bool succeeded(const ClientRecord& record) const;

    std::size_t connectedCount() const;
    std::vector<std::string> connectedIds() const;
    std::vector<Record> records() const;
    // Every record out of the table (the server stops).
    std::vector<Record> clear();

private:
    struct Entry {
        Record record;
        bool counted = false;  // a request of this life has started
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    uint64_t nextGeneration = 0;
    std::size_t counted = 0;
};

}  // namespace wek

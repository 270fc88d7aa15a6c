#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wek {

// The one owner of each client's lifetime. A client lives from a message of it until the
// transport finds it gone; each such life is a generation, stamped on the requests read in it.
// A removal is decided for one generation and applies to that one only, so a request read before
// its client was found gone (and run after) never brings the client back, and a client that
// comes back starts a generation of its own that an older removal leaves alone.
class ClientTable {
public:
    // Receive thread, for each message: the generation the request belongs to.
    uint64_t received(const std::string& clientId);
    // The transport found the client gone: the generation to remove.
    uint64_t gone(const std::string& clientId);
    // A request of that generation starts: true when its client still lives (it then counts
    // as connected).
    bool begin(const std::string& clientId, uint64_t generation);
    // The request ended (or never started): true when its client was found gone meanwhile, so
    // whatever the request left for it must be removed too.
    bool end(const std::string& clientId, uint64_t generation);
    // Whether a removal decided for that generation is still due (the client has not come back).
    bool removalDue(const std::string& clientId, uint64_t generation) const;
    // The removal of that generation is done.
    void removed(const std::string& clientId, uint64_t generation);
    // A client that registers without going through a message (direct callers).
    void add(const std::string& clientId);

    std::size_t connectedCount() const;
    bool connected(const std::string& clientId) const;
    std::vector<std::string> connectedIds() const;
    // Everything forgotten (the server stops).
    void clear();

private:
    struct Entry {
        uint64_t generation = 0;
        bool live = false;
        bool counted = false;   // a request of this generation has started
        bool removing = false;  // a removal of this generation is due or running
        uint64_t inFlight = 0;  // requests read and not yet ended, of any generation
    };
    void eraseIfDone(std::unordered_map<std::string, Entry>::iterator it);

    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    uint64_t nextGeneration = 0;
    std::size_t counted = 0;
};

}  // namespace wek

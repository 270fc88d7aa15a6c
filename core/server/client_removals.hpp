#pragma once

#include "core/server/client_table.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace wek {

// The removal worker: a client life found gone is ended here, off the sending thread (which may
// be a stub's stream thread that the removal would tear down). Each removal ends whatever the
// record holds, however long the stub takes, and never holds up a newer life.
class ClientRemovals {
public:
    using Client = ClientTable::Record;

    explicit ClientRemovals(std::function<void(const Client&)> remove);
    // Ends the worker once what is queued is done (none more when paused).
    ~ClientRemovals();
    ClientRemovals(const ClientRemovals&) = delete;
    ClientRemovals& operator=(const ClientRemovals&) = delete;

    // Each record is queued at most once.
    void queue(const Client& client);
    std::vector<Client> queued() const;
    // The worker finishes the removal it is in and takes no further one until resumed; the
    // records still queued are handed back.
    std::vector<Client> pause();
    // Forgets what is queued (the stop has ended it) and goes on.
    void resume();

private:
    void loop();

    const std::function<void(const Client&)> remove;
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Client> pending;
    bool running = true;
    bool busy = false;
    bool paused = false;
    std::thread worker;  // last: started once the rest is set
};

}  // namespace wek

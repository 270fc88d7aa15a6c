/*
 * Keeps the process-wide set of claimed path keys and the EDFlib mutex as function-local statics,
 * built thread-safely on first use.
 */
#include "core/recording/process_registry.hpp"

#include <set>

namespace ws_utils {

namespace {

struct PathTable {
    std::mutex mutex;
    std::set<std::string> held;
};

PathTable& path_table() {
    static PathTable table;
    return table;
}

}  // namespace

std::mutex& edflib_files_mutex() {
    static std::mutex m;
    return m;
}

bool claim_recording_path(const std::string& key) {
    auto& table = path_table();
    std::lock_guard lock(table.mutex);
    // A key already in the set is not inserted again, which gives false.
    return table.held.insert(key).second;
}

void release_recording_path(const std::string& key) {
    auto& table = path_table();
    std::lock_guard lock(table.mutex);
    table.held.erase(key);
}

}  // namespace ws_utils

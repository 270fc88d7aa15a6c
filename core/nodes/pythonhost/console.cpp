/*
 * Writes trace lines to standard output, filtered by one process-wide quiet flag.
 */
#include "core/nodes/pythonhost/console.hpp"

#include <atomic>
#include <iostream>

namespace wek::python {

namespace {
std::atomic<bool> quiet_console{false};
}

void setQuietConsole(bool quiet) { quiet_console.store(quiet, std::memory_order_relaxed); }

void consoleLine(const std::string& line, bool important) {
    // Relaxed order is enough because the flag guards no other data.
    if (!important && quiet_console.load(std::memory_order_relaxed)) return;
    std::cout << (line + "\n") << std::flush;
}

bool reportsTrouble(const std::string& line) {
    for (const char* word : {"Error", "ERROR", "Warning", "WARNING", "FAILED", "failed"}) {
        // A case-sensitive substring search: "failed" matches, "error" in small letters does not.
        if (line.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace wek::python

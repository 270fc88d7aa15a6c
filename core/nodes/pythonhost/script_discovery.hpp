#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace wek::python {

struct DiscoveredScript {
    std::string path;
    std::string className;
    std::string venvPath;
    bool packaged = false;              // found by the search, not the fallback
    std::vector<std::string> searched;  // the places looked in, in order
};

// Looks for a packaged "scripts/index.py" beside the plug-in, in an SDK layout above it or
// above the current directory; without one, falls back to the configuration's values
// (default "mynode.py", "UDFNode", no venv). `say` prints one node line. Candidates not owned
// by this user or root, or writable by group or others, are skipped.
DiscoveredScript discoverScript(const nlohmann::json& config, const std::function<void(const std::string&)>& say);

}  // namespace wek::python

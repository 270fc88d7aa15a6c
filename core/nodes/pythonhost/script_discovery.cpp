/*
 * Chooses the script file that a node runs. It builds an ordered list of candidate paths, first
 * from the plug-in's directory and then from the current directory, and takes the first regular
 * file that passes the ownership and permission test. The configuration is read only when no
 * candidate qualifies, so a packaged script takes precedence over its values. Each step is
 * reported through `say`, and the listing of a scripts directory serves that report alone.
 */
#include "core/nodes/pythonhost/script_discovery.hpp"

#include "core/nodes/pythonhost/python_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace wek::python {
namespace {

using Say = std::function<void(const std::string&)>;

// Up to six directories upwards from `start`, two SDK candidates each.
void addSdkCandidates(const fs::path& start, const std::string& from, std::vector<fs::path>& out, const Say& say) {
    // From "/a/lib" the levels are "/a/lib", "/a" and "/", nearest first, which makes six
    // candidates. The root is its own parent, and that ends the walk before the limit of six
    // levels.
    fs::path dir = start;
    for (int i = 0; i < 6; ++i) {
        out.push_back(dir / "resources" / "sdk" / "node" / "scripts" / "index.py");
        say("] DEBUG: Checking SDK path (from " + from + "): " + out.back().string());
        out.push_back(dir / "stack" / "resources" / "sdk" / "node" / "scripts" / "index.py");
        say("] DEBUG: Checking stack SDK path (from " + from + "): " + out.back().string());
        const fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir) break;
        dir = parent;
    }
}

std::vector<fs::path> candidates(const Say& say) {
    // The order of insertion is the order of preference, since discoverScript stops at the first
    // match. Duplicates are not removed.
    std::vector<fs::path> out;
    say("] ========== DEBUG: py_file_path not in config, searching for packaged script... ==========");
    const std::string libraryDirectory = get_library_directory();
    say("] ========== DEBUG: Library directory from get_library_directory(): " +
        (libraryDirectory.empty() ? std::string("(empty)") : libraryDirectory) + " ==========");
    if (!libraryDirectory.empty()) {
        const fs::path lib(libraryDirectory);
        say("] DEBUG: lib_path: " + lib.string());
        // Both layouts lead to the same place: "/opt/op/lib" and "/opt/op" each give
        // "/opt/op/scripts/index.py".
        fs::path operatorDir = lib;
        if (lib.filename() == "lib") {
            operatorDir = lib.parent_path();
            say("] DEBUG: Library is in 'lib' subdirectory");
        } else {
            say("] DEBUG: Library is not in 'lib' subdirectory, checking sibling scripts");
        }
        const fs::path scripts = operatorDir / "scripts";
        out.push_back(scripts / "index.py");
        say("] DEBUG: Library path: " + lib.string());
        say("] DEBUG: Operator directory: " + operatorDir.string());
        say("] DEBUG: Checking scripts directory: " + scripts.string());
        say("] DEBUG: Full script path to check: " + out.back().string());
        const fs::path parent = lib.parent_path();
        // For "/opt/op/lib" this adds "/opt/scripts/index.py". A short relative path such as
        // "op/lib" has no second parent and adds nothing.
        if (!parent.empty() && !parent.parent_path().empty()) {
            out.push_back(parent.parent_path() / "scripts" / "index.py");
            say("] DEBUG: Also checking alternative path: " + out.back().string());
        }
        addSdkCandidates(lib, "lib", out, say);
    }
    // current_path() throws when the working directory no longer exists, for example. The
    // candidates gathered from the plug-in's directory then still stand.
    try {
        const fs::path cwd = fs::current_path();
        say("] DEBUG: Current working directory: " + cwd.string());
        out.push_back(cwd / "scripts" / "index.py");
        addSdkCandidates(cwd, "CWD", out, say);
    } catch (const std::exception& e) {
        say(std::string("] DEBUG: Could not get current working directory: ") + e.what());
    }
    say("] ========== DEBUG: Searching " + std::to_string(out.size()) + " potential script paths ==========");
    return out;
}

// A script that another user could have placed or changed is not run.
bool trustworthy(const fs::path& path) {
    // stat follows symbolic links, so owner and mode are those of the link's target. Mode 0644
    // passes and 0664 does not, because of its group write bit; a file that cannot be examined is
    // refused.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An error while listing is reported and goes no further, so it cannot end the search.
void listScriptsDirectory(const fs::path& scripts, const Say& say) {
    say("] DEBUG: scripts/ directory found!");
    say("] DEBUG: Contents of scripts directory:");
    try {
        for (const auto& entry : fs::directory_iterator(scripts)) {
            say(std::string("]   ") + (entry.is_directory() ? "[DIR]" : "[FILE]") + " " +
                entry.path().filename().string());
        }
    } catch (const std::exception& e) {
        say(std::string("] DEBUG: Could not list directory contents: ") + e.what());
    }
}

}  // namespace

DiscoveredScript discoverScript(const nlohmann::json& config, const Say& say) {
    const std::vector<fs::path> list = candidates(say);
    for (const fs::path& candidate : list) {
        fs::path tested = candidate;
        // A plug-in directory that the loader reports as a relative path gives relative
        // candidates; these are resolved against the current directory before the tests.
        if (!candidate.has_root_directory()) {
            try {
                tested = fs::absolute(candidate);
            } catch (const std::exception& e) {
                say(std::string("] DEBUG: Could not make absolute path, using relative: ") + e.what());
            }
        }
        const fs::path scripts = tested.parent_path();
        say("] DEBUG: Checking path: " + tested.string());
        say("] DEBUG: Scripts directory: " + scripts.string());
        // These overloads throw when the file system reports an error other than a missing path,
        // and such an exception leaves discoverScript.
        if (fs::exists(tested) && fs::is_regular_file(tested)) {
            if (!trustworthy(tested)) {
                say("] DEBUG: Skipping script not owned by this user or root, or writable by others: " +
                    tested.string());
                // Only this candidate is passed over; a later one can still be chosen.
                continue;
            }
            say("] ========== SUCCESS: Found script file directly: " + tested.string() + " ==========");
            // A packaged script runs with the fixed class name and no virtual environment:
            // node_class_name and venv_path from the configuration are not applied, and `searched`
            // stays empty.
            return {tested.string(), "UDFNode", "", true, {}};
        }
        // Changes only what is reported. An index.py that is not a regular file, such as a
        // directory, also ends up here.
        if (fs::exists(scripts) && fs::is_directory(scripts)) {
            listScriptsDirectory(scripts, say);
            say("] DEBUG: Checking for index.py at: " + tested.string());
            say("] DEBUG: scripts/ directory exists but index.py not found at " + tested.string());
        } else {
            say("] DEBUG: scripts/ directory does not exist at " + scripts.string());
        }
    }
    say("] ========== WARNING: No packaged script found after searching " + std::to_string(list.size()) +
        " paths, using fallback defaults ==========");
    DiscoveredScript fallback;
    // value() supplies the default only for an absent key; a key that holds another type, such as
    // a number or null, throws. Whether the resulting file exists is not tested here.
    fallback.path = config.value("py_file_path", std::string("mynode.py"));
    fallback.className = config.value("node_class_name", std::string("UDFNode"));
    fallback.venvPath = config.value("venv_path", std::string());
    // Records the candidates as they were built, before relative ones were made absolute.
    for (const fs::path& candidate : list) fallback.searched.push_back(candidate.string());
    say("] ========== FALLBACK: py_file_path=" + fallback.path + ", node_class_name=" + fallback.className +
        " ==========");
    return fallback;
}

}  // namespace wek::python

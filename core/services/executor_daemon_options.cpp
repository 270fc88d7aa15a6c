/*
 * Parses the daemon's command line and locates the graph_host binary. findRunner tries its
 * candidate folders in order and returns the first hit made absolute, so the result does not
 * depend on later changes of the working directory. The file system queries use the error_code
 * overloads, so a failed one leads to a miss or a fallback rather than an exception.
 */
#include "core/services/executor_daemon_options.hpp"

#include "core/utils/logger.hpp"

#include <filesystem>
#include <system_error>

namespace wek::services::executor {

namespace fs = std::filesystem;

DaemonOptions parseDaemonOptions(const std::vector<std::string>& args) {
    DaemonOptions options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--endpoint" && hasValue) {
            // The next argument is taken as the value whatever it looks like: "--endpoint --help"
            // sets the endpoint to "--help" and shows no help.
            options.routerEndpoint = args[++i];
        } else if (arg == "--log-endpoint" && hasValue) {
            options.pubEndpoint = args[++i];
        } else if (arg == "--runner" && hasValue) {
            options.runnerPath = args[++i];
        } else if (arg == "--help" || arg == "-h") {
            options.showHelp = true;
            return options;
        }
    }
    return options;
}

std::string daemonUsage() {
    return "Usage: executor_daemon [options]\n"
           "  --endpoint ADDR       ROUTER socket endpoint (default: ipc:///tmp/wek-executor.sock)\n"
           "  --log-endpoint ADDR   PUB socket endpoint for log streaming (default: "
           "ipc:///tmp/wek-executor-logs.sock)\n"
           "  --runner PATH         Path to graph_host binary (auto-detected if not set)\n"
           "  --help                Show this help\n";
}

namespace {

bool existsAny(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as present.
    return fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
}

std::string absoluteText(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // Normalising works on the text alone: from /opt, "bin/../graph_host" becomes
    // "/opt/graph_host" without resolving links.
    return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

std::string findRunner(const std::string& argv0, const std::string& ownExeDir) {
    if (!ownExeDir.empty()) {
        const fs::path beside = fs::path(ownExeDir) / "graph_host";
        if (existsAny(beside)) return absoluteText(beside);
    }
    // A bare "executor_daemon" has an empty parent path, so this candidate lies in the working
    // directory; "bin/executor_daemon" gives "bin/graph_host".
    const fs::path argvDir = fs::path(argv0).parent_path();
    const fs::path joined = argvDir / "graph_host";
    if (existsAny(joined)) return absoluteText(joined);
    const fs::path inWorkingDir = "graph_host";
    if (existsAny(inWorkingDir)) return absoluteText(inWorkingDir);
    wek::utils::logger::error("graph_host binary not found in {}", argvDir.string());
    return {};
}

std::string ownExecutableDir() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return self.parent_path().string();
}

}  // namespace wek::services::executor

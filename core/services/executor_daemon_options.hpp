#pragma once

#include <string>
#include <vector>

namespace wek::services::executor {

// Command line of executor_daemon.
struct DaemonOptions {
    std::string routerEndpoint = "ipc:///tmp/wek-executor.sock";
    std::string pubEndpoint = "ipc:///tmp/wek-executor-logs.sock";
    std::string runnerPath;  // empty: search for graph_host
    bool showHelp = false;
};

// Arguments are matched whole; unknown ones and an option without its value are ignored,
// and a later option overrides an earlier one. "-h"/"--help" ends the parse.
DaemonOptions parseDaemonOptions(const std::vector<std::string>& args);

std::string daemonUsage();

// Looks for "graph_host" beside ownExeDir (the resolved executable's directory; skipped when
// empty), then beside argv0 as written, then in the working directory. Returns an absolute
// path, or empty after logging where it looked.
std::string findRunner(const std::string& argv0, const std::string& ownExeDir);

// Directory of /proc/self/exe, or empty when it cannot be read.
std::string ownExecutableDir();

}  // namespace wek::services::executor

#pragma once

#include <string>
#include <vector>

namespace wek::server {

enum class PidCheck { Proceed, DaemonRunning };

// Looks at an existing PID file: removes it when stale (or forced, or owned by a
// foreground process); reports a live daemon so the caller can refuse to start.
PidCheck checkExistingPidFile(const std::string& path, bool force);

// The first of these endpoints that is an ipc socket file on which a process accepts
// connections (probed with a connect that sends nothing), or empty. Binding there would
// unlink a live server's socket.
std::string liveIpcEndpoint(const std::vector<std::string>& endpoints);

// Writes "<pid>\n<daemon|normal>\n" with mode 0644, never through a symbolic link.
bool writePidFile(const std::string& path, bool daemon);

// Detaches into a daemon (double fork, setsid); the launching process exits 0.
// Redirects stdout/stderr into the daemon log file.
void daemonize();

// The daemon's log file: WEK_LOG_FILE, else $HOME/Library/Logs/..., else /var/log/...
std::string daemonLogFile();

}  // namespace wek::server

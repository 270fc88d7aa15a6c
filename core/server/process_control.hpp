#pragma once

#include <string>
#include <vector>

namespace wek::server {

enum class PidCheck { Proceed, DaemonRunning, NotAPidFile };

// Looks at an existing PID file: removes it when stale (or forced, or owned by a
// foreground process); reports a live daemon so the caller can refuse to start. A file that
// does not read as a PID file of ours (a number line and a mode line, a regular file of this
// user) is left alone and reported, in words naming it.
PidCheck checkExistingPidFile(const std::string& path, bool force);

// The first of these endpoints that is an ipc socket file on which a process accepts
// connections (probed with a connect that sends nothing), or empty. Binding there would
// unlink a live server's socket.
std::string liveIpcEndpoint(const std::vector<std::string>& endpoints);

// Writes "<pid>\n<daemon|normal>\n" with mode 0644 into a new file, never through a symbolic
// link and never over a file that is there.
bool writePidFile(const std::string& path, bool daemon);

// Removes the PID file only while it still holds this process's id; true when removed.
bool removePidFileIfOurs(const std::string& path);

// Detaches into a daemon (double fork, setsid), with standard output and error in the daemon
// log file (owner-only, rotated as the shared log is). The launching process waits until the
// daemon reports its start with reportDaemonReady, and exits 0; when the daemon ends first or
// stays silent for 30 s, it says so, naming the log, and exits 1. Returns, in the daemon, the
// descriptor to report on. Relative paths must be made absolute before: the daemon works in "/".
int daemonize();
void reportDaemonReady(int fd);

// The daemon's log file: WEK_LOG_FILE, else $HOME/Library/Logs/..., else /var/log/...
std::string daemonLogFile();

}  // namespace wek::server

#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace wek::services::executor {

// Starts program (used as given, not searched in PATH) with argv in a new session, standard
// output on /dev/null, standard input and error inherited. Returns the child's pid, or the
// spawn's error number through error (pid -1).
pid_t spawnInNewSession(const std::string& program, const std::vector<std::string>& argv, int& error);

// Without blocking: the exit code when the child has ended (its status is then collected),
// 128 + the signal number for a child killed by a signal; empty while it runs.
std::optional<int> collectExitCode(pid_t pid);

// A descriptor that becomes readable once the process ends (pidfd, close-on-exec), or -1
// where the platform has none.
int openProcessDescriptor(pid_t pid);

// Ends a child: SIGTERM (with SIGCONT, should it be stopped), then SIGKILL once `termBound` has
// passed; its exit code as collectExitCode gives it, or empty when it has not ended `killBound`
// after the SIGKILL.
std::optional<int> endChild(pid_t pid, std::chrono::milliseconds termBound, std::chrono::milliseconds killBound);

}  // namespace wek::services::executor

/*
 * Starts programs as children in sessions of their own, reads how they ended, and ends them by
 * signal when asked. endChild relies on awaitExit, which repeats the non-blocking collectExitCode
 * until a deadline. The kernel hands out a child's status once, so the first call that collects it
 * is the one that learns the code. Nothing is remembered between calls; the caller keeps the pid.
 */
#include "core/services/runner_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace wek::services::executor {

namespace {

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    // Each flag is set after its init succeeds, because destroying an object that was never
    // initialised is undefined.
    bool haveActions = false;
    bool haveAttributes = false;
    ~SpawnSetup() {
        if (haveActions) posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

pid_t spawnInNewSession(const std::string& program, const std::vector<std::string>& argv, int& error) {
    SpawnSetup setup;
    if ((error = posix_spawn_file_actions_init(&setup.actions)) != 0) return -1;
    setup.haveActions = true;
    if ((error = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) != 0) return -1;
    if ((error = posix_spawnattr_init(&setup.attributes)) != 0) return -1;
    setup.haveAttributes = true;

    // A worker thread's blocked signals must not carry over into the runner.
    sigset_t none;
    sigemptyset(&none);
    if ((error = posix_spawnattr_setsigmask(&setup.attributes, &none)) != 0) return -1;
    // The empty mask set above is ignored unless POSIX_SPAWN_SETSIGMASK is among the flags.
    if ((error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK)) != 0) {
        return -1;
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow argv's own buffers, so argv must stay unchanged until posix_spawn
    // returns.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, args.data(), environ);
    return error == 0 ? pid : -1;
}

std::optional<int> collectExitCode(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // waitpid gives 0 while the child runs and -1 for a pid that is not a child left to wait for;
    // both come back empty.
    if (r != pid) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 0;
}

int openProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

namespace {

std::optional<int> awaitExit(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Looking before testing the deadline gives even a zero bound one try.
        if (std::optional<int> code = collectExitCode(pid)) return code;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::optional<int> endChild(pid_t pid, std::chrono::milliseconds termBound, std::chrono::milliseconds killBound) {
    if (std::optional<int> code = collectExitCode(pid)) return code;
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    if (std::optional<int> code = awaitExit(pid, termBound)) return code;
    ::kill(pid, SIGKILL);
    return awaitExit(pid, killBound);
}

}  // namespace wek::services::executor

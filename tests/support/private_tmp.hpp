#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace wek::test {

namespace detail {

inline bool writeSmallFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace detail

// Gives this process a /tmp of its own (a fresh tmpfs in a mount namespace of its own), for
// tests that assert on the programs' shared log "/tmp/wek-bridge.log": every other program of
// ours running meanwhile (parallel tests, a server) writes and rotates that file too. Root
// needs only the mount namespace; anyone else gets a user namespace as well. Must run while the
// process has one thread (before main). False, with the reason on standard error, when the
// kernel refuses: the test then shares the machine's /tmp.
inline bool enterPrivateTmp() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const bool root = uid == 0;
    const char* failed = nullptr;
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        failed = "unshare";
    } else if (!root && !(detail::writeSmallFile("/proc/self/setgroups", "deny") &&
                          detail::writeSmallFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
                          detail::writeSmallFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))) {
        failed = "the user namespace's id maps";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failed = "making mounts private";
    } else if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        failed = "mounting a tmpfs on /tmp";
    }
    if (failed == nullptr) return true;
    std::fprintf(stderr, "private /tmp not available (%s: %s); sharing the machine's /tmp\n", failed,
                 std::strerror(errno));
    return false;
}

}  // namespace wek::test

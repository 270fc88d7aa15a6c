#include "core/server/descriptor_limit.hpp"

#include <sys/resource.h>

#include <fstream>

namespace wek::server {

namespace {

// Descriptors the server keeps for itself: log files, ZeroMQ's mailboxes and monitor, the
// headset's WebSocket and stream sockets, stub libraries, the sign-in service.
constexpr uint64_t kOwnDescriptors = 128;

// The most one process may open (a soft limit above it fails to be set).
uint64_t systemMaximum() {
    uint64_t value = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> value;
    return value;
}

}  // namespace

DescriptorLimit raiseDescriptorLimit() {
    DescriptorLimit limit;
    rlimit current{};
    if (::getrlimit(RLIMIT_NOFILE, &current) != 0) return limit;
    limit.before = limit.soft = current.rlim_cur;
    limit.hard = current.rlim_max;
    rlim_t target = current.rlim_max;
    if (const uint64_t most = systemMaximum(); most != 0 && (target == RLIM_INFINITY || target > most)) target = most;
    if (target == RLIM_INFINITY || target <= current.rlim_cur) return limit;
    rlimit wanted{target, current.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) return limit;
    limit.soft = target;
    limit.raised = true;
    return limit;
}

uint64_t clientCapacity(const DescriptorLimit& limit) {
    return limit.soft > kOwnDescriptors ? limit.soft - kOwnDescriptors : 0;
}

}  // namespace wek::server

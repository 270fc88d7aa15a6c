#pragma once

#include <cstdint>

namespace wek::server {

// The open-file limit as the server runs with it: every client connection takes a descriptor,
// and ZeroMQ aborts the process when its ipc listener finds none left.
struct DescriptorLimit {
    uint64_t before = 0;  // the soft limit the process was started with
    uint64_t soft = 0;    // the soft limit now
    uint64_t hard = 0;
    bool raised = false;
};

// Raises the soft limit to the hard limit (at most what the system allows one process).
DescriptorLimit raiseDescriptorLimit();

// Client connections that fit beside the descriptors the server needs for itself.
uint64_t clientCapacity(const DescriptorLimit& limit);

}  // namespace wek::server

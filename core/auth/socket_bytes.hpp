#pragma once

#include <cstdint>
#include <optional>

namespace wek::auth {

// How many bytes a TCP socket has received and its reader has taken from it so far (TLS
// records included; what still waits in the kernel's queue is not counted); nothing when the
// system cannot say.
std::optional<std::uint64_t> socketBytesRead(int fd);

}  // namespace wek::auth

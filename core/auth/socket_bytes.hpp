#pragma once

#include <cstdint>
#include <optional>

namespace wek::auth {

// How many bytes a TCP socket has received so far (TLS records included); nothing when the
// system cannot say.
std::optional<std::uint64_t> socketBytesReceived(int fd);

}  // namespace wek::auth

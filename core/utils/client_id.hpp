#pragma once

#include <string>

namespace wek::utils {

// Printable form of a ZeroMQ routing id for log lines: printable ids under 32 bytes
// as they are, anything else as "0x" + lower-case hex, "(empty)" for none.
std::string formatClientId(const std::string& id);

}  // namespace wek::utils

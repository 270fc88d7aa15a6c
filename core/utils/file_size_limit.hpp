#pragma once

#include <csignal>

namespace wek::utils {

// Every program of ours calls this first in main: a write past the file-size limit
// (RLIMIT_FSIZE) then fails with EFBIG, which the writers report like a full disk, instead of
// SIGXFSZ ending the whole program.
inline void treatFileSizeLimitAsWriteError() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace wek::utils

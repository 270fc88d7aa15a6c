#include "core/utils/wake_pipe.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>

namespace {

bool readable(const wek::utils::WakePipe& pipe) {
    pollfd fd{pipe.readFd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1;
}

TEST(WakePipe, WakesAndDrains) {
    wek::utils::WakePipe pipe;
    EXPECT_FALSE(readable(pipe));
    pipe.wake();
    EXPECT_TRUE(readable(pipe));
    pipe.drain();
    EXPECT_FALSE(readable(pipe));
}

// A signal handler wakes it: the interrupted code's errno must be the same afterwards, also
// when the pipe is full and the write itself fails.
TEST(WakePipe, KeepsTheInterruptedCodesErrnoEvenWhenFull) {
    wek::utils::WakePipe pipe;
    for (int i = 0; i < 1 << 20; ++i) pipe.wake();  // more than any pipe holds
    errno = ENOENT;
    pipe.wake();
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(readable(pipe));
}

}  // namespace

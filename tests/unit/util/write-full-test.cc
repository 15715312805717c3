// Writing a whole buffer to a descriptor whose writes take nothing and
// report no error: the count comes back short instead of the loop trying
// for ever.  This program's own write() stands in for such a descriptor
// (one the test names) and passes every other call to the kernel.
#include <gtest/gtest.h>

#include "util/osdep.h"
#include "util/osdep-host.h"

#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
std::atomic<int> taking_nothing_fd{-1};
std::atomic<int> writes_to_it{0};
} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    if (fd >= 0 && fd == taking_nothing_fd.load()) {
        // Enough attempts to tell a loop from a give-up, few enough to end.
        if (writes_to_it.fetch_add(1) > 1000) {
            abort();
        }
        return 0;
    }
    return syscall(SYS_write, fd, buf, count);
}

TEST(WriteFull, AWriteThatTakesNothingEndsTheLoop)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A descriptor that takes every byte: all of them are written.
    EXPECT_EQ(zuvo_write_full(fds[1], "abcd", 4), 4);
    char got[4];
    ASSERT_EQ(read(fds[0], got, 4), 4);
    EXPECT_EQ(memcmp(got, "abcd", 4), 0);
    // One that takes nothing: none, after one attempt.
    taking_nothing_fd = fds[1];
    EXPECT_EQ(zuvo_write_full(fds[1], "abcd", 4), 0);
    EXPECT_EQ(writes_to_it.load(), 1);
    taking_nothing_fd = -1;
    close(fds[0]);
    close(fds[1]);
}

// Descriptor handles, their inherit flag and the timer-period calls.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Checks that a descriptor converts to a handle and back, that the handle's inherit flag is the
// opposite of FD_CLOEXEC, and that a timer period can be ended only after it was begun. The
// descriptor test keeps one file open and closes it just before the last checks, where the
// conversions have to fail.
TEST(CrtHandles, ConversionAndInheritFlag)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    intptr_t h = _get_osfhandle(fd);
    EXPECT_EQ(_open_osfhandle(h, 0), fd);
    HANDLE hh = reinterpret_cast<HANDLE>(h);
    // Starts nonzero, so the 0 expected below proves that the call stored it.
    DWORD flags = 99;
    ASSERT_TRUE(GetHandleInformation(hh, &flags));
    EXPECT_EQ(flags, 0u);
    ASSERT_TRUE(SetHandleInformation(hh, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // The mask names both flags but the value only one, so a single call clears inherit, which
    // brings FD_CLOEXEC back, and sets the protection.
    ASSERT_TRUE(SetHandleInformation(hh, HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE,
                                     HANDLE_FLAG_PROTECT_FROM_CLOSE));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(GetHandleInformation(hh, &flags));
    EXPECT_EQ(flags, HANDLE_FLAG_PROTECT_FROM_CLOSE);
    SetHandleInformation(hh, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0);
    close(fd);
    errno = 0;
    EXPECT_EQ(_get_osfhandle(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(_open_osfhandle(fd, 0), -1);
    EXPECT_FALSE(GetHandleInformation(hh, &flags));
}

TEST(CrtTimer, PeriodsPairUp)
{
    TIMECAPS tc;
    ASSERT_EQ(timeGetDevCaps(&tc, sizeof(tc)), TIMERR_NOERROR);
    EXPECT_EQ(tc.wPeriodMin, 1u);
    EXPECT_EQ(timeEndPeriod(tc.wPeriodMin), TIMERR_NOCANDO); // nothing begun
    EXPECT_EQ(timeBeginPeriod(0), TIMERR_NOCANDO);
    EXPECT_EQ(timeBeginPeriod(tc.wPeriodMin), TIMERR_NOERROR);
    EXPECT_EQ(timeEndPeriod(tc.wPeriodMin), TIMERR_NOERROR);
}

} // namespace

// Window records: only "STATIC" windows exist; size and destruction are
// tracked without a window system.
#include "compat/win32/window.h"

#include <gtest/gtest.h>

namespace
{

TEST(WindowRecords, StaticWindowsKeepTheirSizeUntilDestroyed)
{
    HWND w = CreateWindowExA(0, "STATIC", "zuvo-vmvga-3d", WS_POPUP | WS_DISABLED, 0, 0, 640, 480,
                             nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(w, nullptr);
    uint32_t width = 0, height = 0;
    // Both outputs start at 0, so a call that returned true without writing them would fail the
    // comparisons below.
    ASSERT_TRUE(zuvo_win32_window_size(w, &width, &height));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);
    // NOMOVE keeps the position; the size changes.
    ASSERT_TRUE(
        SetWindowPos(w, nullptr, 5, 5, 800, 600, SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE));
    ASSERT_TRUE(zuvo_win32_window_size(w, &width, &height));
    EXPECT_EQ(width, 800u);
    EXPECT_EQ(height, 600u);
    // NOSIZE must ignore the 1 x 1 passed here: the width stays at the 800 of the call before.
    ASSERT_TRUE(SetWindowPos(w, nullptr, 0, 0, 1, 1, SWP_NOSIZE));
    ASSERT_TRUE(zuvo_win32_window_size(w, &width, &height));
    EXPECT_EQ(width, 800u);
    EXPECT_TRUE(DestroyWindow(w));
    // Destroying drops the record, so the size lookup, a second destroy and a resize all fail on
    // the stale handle. The error code is read straight after the failing destroy, before another
    // call can replace it.
    EXPECT_FALSE(zuvo_win32_window_size(w, &width, &height));
    EXPECT_FALSE(DestroyWindow(w));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(SetWindowPos(w, nullptr, 0, 0, 1, 1, 0));
}

TEST(WindowRecords, OtherClassesDoNotExist)
{
    EXPECT_EQ(CreateWindowExA(0, "BUTTON", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // A null class name is refused like an unknown one; only the null result is checked.
    EXPECT_EQ(CreateWindowExA(0, nullptr, "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
}

} // namespace

// System error texts, the executable path and the performance counter.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

namespace {

TEST(FormatMessage, AllocatesTheSystemText)
{
    // With the allocate flag the function stores a new buffer's address through its buffer
    // argument, so the address of this pointer is passed, cast to the type of a plain buffer. The
    // size 2 is then a minimum allocation and not a limit, which is why the longer text still
    // arrives whole. The caller releases it with LocalFree.
    char *text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, ERROR_TIMEOUT, 0, (char *)&text, 2, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "This operation returned because the timeout period expired.\r\n");
    EXPECT_EQ(n, strlen(text));
    LocalFree(text);
}

TEST(FormatMessage, CopiesIntoABufferOrRefuses)
{
    char buf[64];
    // The count returned leaves out the terminator: 24 characters here, so the text takes 25 bytes
    // of the 64.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_HANDLE, 0, buf,
                             sizeof(buf), nullptr),
              strlen("The handle is invalid.\r\n"));
    EXPECT_STREQ(buf, "The handle is invalid.\r\n");
    // Five bytes cannot hold those 25, and the call returns 0 instead of cutting the text.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_HANDLE, 0, buf, 5,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0xdead, 0, buf, sizeof(buf),
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(FormatMessage, KnowsTheTextOfEveryMappedErrno)
{
    for (int e : {EPERM, ENOENT, EIO, EBADF, EAGAIN, ENOMEM, EACCES, EEXIST, EINVAL, EMFILE,
                  ENOSPC, EPIPE, ENAMETOOLONG, ENOSYS, ETIMEDOUT, EPROTO}) {
        char buf[128];
        // The errno passes through the mapping first, so this checks the two tables together:
        // whatever code the mapping yields must have a system text that fits in 128 bytes.
        DWORD code = win32_error_from_errno(e);
        EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, buf, sizeof(buf),
                                 nullptr),
                  0u)
            << "errno " << e;
    }
    EXPECT_EQ(win32_error_from_errno(0), ERROR_SUCCESS);
}

// The thread-description entry points are found by name, as on a kernel
// that may lack them; nothing else is.
TEST(Library, Kernel32ExportsTheThreadDescriptions)
{
    HMODULE k32 = LoadLibraryA("KERNEL32.dll");
    ASSERT_NE(k32, nullptr);
    // Comparing with the directly linked function shows that a caller going by name reaches the
    // same code.
    EXPECT_EQ(GetProcAddress(k32, "SetThreadDescription"),
              reinterpret_cast<FARPROC>(SetThreadDescription));
    EXPECT_EQ(GetProcAddress(k32, "GetThreadDescription"),
              reinterpret_cast<FARPROC>(GetThreadDescription));
    EXPECT_EQ(GetProcAddress(k32, "SetThreadAffinityMask"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(k32));

    EXPECT_EQ(LoadLibraryA("user32.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(nullptr));
}

TEST(ModuleFileName, NamesTheRunningExecutable)
{
    char path[4096];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof(path));
    ASSERT_GT(n, 0u);
    EXPECT_EQ(n, strlen(path));
    EXPECT_NE(std::string(path).find("unit-compat"), std::string::npos);

    // The path contains the 11 characters of "unit-compat", so eight bytes are sure to be too few.
    char small[8];
    // Cleared so that the error read below must come from the next call.
    SetLastError(0);
    // A cut path returns the full buffer size, 8, while a complete one returns its length without
    // the terminator. The buffer still ends up terminated, with the first 7 characters of the
    // path.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), sizeof(small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
    EXPECT_EQ(strncmp(small, path, sizeof(small) - 1), 0);
}

TEST(PerformanceCounter, IsMonotonicAtItsFrequency)
{
    LARGE_INTEGER freq, a, b;
    ASSERT_TRUE(QueryPerformanceFrequency(&freq));
    EXPECT_GT(freq.QuadPart, 0);
    EXPECT_LE(freq.QuadPart, (LONGLONG)UINT32_MAX);  // read as 32 bits by the clocks
    ASSERT_TRUE(QueryPerformanceCounter(&a));
    ASSERT_TRUE(QueryPerformanceCounter(&b));
    // Equality is allowed because both readings may fall within one tick.
    EXPECT_LE(a.QuadPart, b.QuadPart);
}

// A lower bound only: the sleep may last longer on a loaded machine.
TEST(SleepTest, LastsAtLeastTheGivenTime)
{
    LARGE_INTEGER before, after;
    Sleep(0);
    QueryPerformanceCounter(&before);
    Sleep(15);
    QueryPerformanceCounter(&after);
    // Ticks are taken as nanoseconds here: 15 ms is 15,000,000 of them, which fits a counter
    // running at 1,000,000,000 ticks per second.
    EXPECT_GE(after.QuadPart - before.QuadPart, 15 * 1000000);
}

} // namespace

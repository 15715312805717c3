// File handles: creation dispositions, the append-only access mask,
// overlapped requests completing at once, errors as Windows codes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "compat/win32/file.h"
#include "test-util.h"

namespace
{

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void put(HANDLE h, const char *text)
{
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, text, (DWORD)strlen(text), &n, nullptr));
    EXPECT_EQ(n, strlen(text));
}

TEST(Win32File, DispositionsAndAppend)
{
    std::string path = zuvo_test_tmpdir() + "/f.txt";
    static const struct {
        DWORD access, disposition;
        const char *text, *after;
    } rows[] = {
        {GENERIC_WRITE, CREATE_ALWAYS, "hello", "hello"},
        {GENERIC_WRITE, CREATE_ALWAYS, "ab", "ab"},          // truncates
        {ZWIN32_APPEND_ACCESS, OPEN_ALWAYS, "cd", "abcd"},   // appends
        {GENERIC_WRITE, OPEN_EXISTING, "X", "Xbcd"},         // overwrites in place
        {ZWIN32_APPEND_ACCESS, OPEN_EXISTING, "!", "Xbcd!"}, // appends
    };
    for (const auto &row : rows) {
        HANDLE h = CreateFileA(path.c_str(), row.access, FILE_SHARE_READ, nullptr, row.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << row.text;
        put(h, row.text);
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(slurp(path), row.after) << row.text;
    }
    EXPECT_EQ(CreateFileA((zuvo_test_tmpdir() + "/none/x").c_str(), GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
}

TEST(Win32File, OverlappedRequestsCompleteAtOnce)
{
    std::string path = zuvo_test_tmpdir() + "/o.txt";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = ev;
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "12345", 5, &n, &ov));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    DWORD done = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, TRUE));
    EXPECT_EQ(done, 5u);
    CloseHandle(h);

    h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    char buf[8] = {};
    ResetEvent(ev);
    ov = {};
    ov.hEvent = ev;
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buf, "12345");
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, FALSE));
    EXPECT_EQ(done, 5u);
    CloseHandle(h);
    CloseHandle(ev);
}

TEST(Win32File, ErrorsAsWindowsCodesAndBack)
{
    HANDLE h = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 7;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(zuvo_win32_error_to_errno(ERROR_DISK_FULL), ENOSPC);
    CloseHandle(h);

    // An event is no file.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(WriteFile(ev, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(zuvo_win32_file_fd(ev), -1);
    CloseHandle(ev);
}

} // namespace

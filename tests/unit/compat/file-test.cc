// File handles: creation dispositions, the append-only access mask,
// overlapped requests completing at once, errors as Windows codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "compat/win32/file.h"
#include "test-util.h"

namespace
{

// Reads the file back through a plain C++ stream rather than through the handle calls, so the
// dispositions test compares the bytes that really reached the file. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes the text without its terminating NUL and expects the full count back. A failed
// ASSERT_TRUE leaves just this helper: the calling test is marked as failed but carries on with
// its next line.
void put(HANDLE h, const char *text)
{
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, text, (DWORD)strlen(text), &n, nullptr));
    EXPECT_EQ(n, strlen(text));
}

TEST(Win32File, DispositionsAndAppend)
{
    std::string path = zuvo_test_tmpdir() + "/f.txt";
    // The rows run in order on one file, and each builds on what the one before left: "hello",
    // "ab", "abcd", "Xbcd", "Xbcd!". Moving or removing a row changes what the later ones must
    // expect.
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
        // The handle is closed before the file is read back, so the comparison sees the finished
        // result of this row and the next row opens the file afresh.
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(slurp(path), row.after) << row.text;
    }
    // Here the directory is missing, not just the file, and that has its own code:
    // ERROR_PATH_NOT_FOUND. A missing last component gives ERROR_FILE_NOT_FOUND, as the wide-name
    // test below checks.
    EXPECT_EQ(CreateFileA((zuvo_test_tmpdir() + "/none/x").c_str(), GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The rows above left the file in place, so CREATE_NEW must refuse it, even though just read
    // access is asked for.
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
    // Manual reset and initially unsignaled: when the wait with a zero timeout succeeds after the
    // write, it was the write that set the event.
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

    // Opened without FILE_FLAG_OVERLAPPED this time: a request that carries an OVERLAPPED must
    // still work, and its zero offset reads from the start of the file.
    h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Zero-filled and longer than the five bytes in the file, so what is read ends in a NUL for
    // EXPECT_STREQ.
    char buf[8] = {};
    // A manual-reset event stays signaled after the wait above, so it is cleared before it serves
    // a second request.
    ResetEvent(ev);
    ov = {};
    ov.hEvent = ev;
    // Eight bytes are asked for and five exist: a short read is a success with n = 5, not an
    // error.
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(buf, "12345");
    // No waiting is asked for here, so this succeeds because the request had already completed
    // when ReadFile returned.
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &done, FALSE));
    EXPECT_EQ(done, 5u);
    CloseHandle(h);
    CloseHandle(ev);
}

TEST(Win32File, ErrorsAsWindowsCodesAndBack)
{
    // On Linux this device opens normally and fails writes with ENOSPC, which gives a full disk
    // without filling one.
    HANDLE h = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Starts non-zero so that the 0 expected below must have been stored by the failing WriteFile.
    DWORD n = 7;
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // The way back: the Windows code must map to the errno it came from.
    EXPECT_EQ(zuvo_win32_error_to_errno(ERROR_DISK_FULL), ENOSPC);
    CloseHandle(h);

    // An event is no file.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(WriteFile(ev, "x", 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(zuvo_win32_file_fd(ev), -1);
    CloseHandle(ev);
}

// Positioned reads of a regular file: 64-bit offsets, the end of the file as
// ERROR_HANDLE_EOF, and the file position left alone.
TEST(Win32File, OverlappedOffsetReadsRegularFiles)
{
    std::string path = zuvo_test_tmpdir() + "/sparse.bin";
    // The file is made with plain POSIX calls, so the handle layer is tested on the reading side
    // alone.
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const int64_t size = (5LL << 30) + 3;
    const int64_t far = (4LL << 30) + 0x1234; // above 32 bits, low word non-zero
    // Extending the file by truncation leaves a hole, so more than 5 GiB of length takes hardly
    // any disk space on a file system with sparse files. Bytes that are not written below read as
    // zeros.
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "far!", 4, far), 4);
    ASSERT_EQ(pwrite(fd, "end", 3, size - 3), 3);
    close(fd);

    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER li = {};
    ASSERT_TRUE(GetFileSizeEx(h, &li));
    EXPECT_EQ(li.QuadPart, size);

    // Splits a 64-bit offset into the two 32-bit halves of an OVERLAPPED. For far, 0x100001234,
    // that gives OffsetHigh = 1 and Offset = 0x1234.
    auto at = [](int64_t off) {
        OVERLAPPED ov = {};
        ov.Offset = (DWORD)(off & 0xffffffff);
        ov.OffsetHigh = (DWORD)(off >> 32);
        return ov;
    };
    char buf[8] = {};
    DWORD n = 0;
    OVERLAPPED ov = at(far);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, &ov));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "far!");
    // The byte count is also left in the OVERLAPPED itself.
    EXPECT_EQ(ov.InternalHigh, 4u);
    // The low word alone (what a reader ignoring OffsetHigh would use) holds zeros.
    ov = at(far & 0xffffffff);
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, &ov));
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));

    // A read across the end is short; one at or past it fails as EOF.
    ov = at(size - 3);
    ASSERT_TRUE(ReadFile(h, buf, 8, &n, &ov));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(buf, 3), "end");
    // Exactly at the end, one byte past it, and 8 GiB past it. The last has the same low word as
    // size, so its distance from the end shows in OffsetHigh alone.
    for (int64_t off : {size, size + 1, size + ((int64_t)1 << 33)}) {
        ov = at(off);
        // The count and the last error are reset on each pass; otherwise values left by the
        // previous offset could satisfy the checks.
        n = 99;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(h, buf, 8, &n, &ov)) << off;
        EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF) << off;
        EXPECT_EQ(n, 0u);
    }

    // Positioned reads did not move the file position.
    ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
    // A read without an OVERLAPPED uses the file position, which must still be 0 after the
    // positioned reads.
    EXPECT_EQ(std::string(buf, 4), "head");
    CloseHandle(h);

    EXPECT_FALSE(GetFileSizeEx(nullptr, &li));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Wide names are their UTF-8 bytes; a name that is not UTF-8 opens through
// the narrow call as the raw bytes Linux allows.
TEST(Win32File, WideAndRawNames)
{
    std::string dir = zuvo_test_tmpdir();
    std::string utf8 = dir + "/caf\xc3\xa9.bin"; // "café.bin"
    std::string raw = dir + "/\xff\xfe.bin";     // not UTF-8
    // Each file holds the length of its own path in decimal. The two lengths differ by three
    // bytes, so the number read back tells which file was opened. The temporary stream closes at
    // the end of its statement, so the content is written before any handle opens the file.
    for (const std::string &p : {utf8, raw}) {
        std::ofstream(p, std::ios::binary) << p.size();
    }
    // Guards the premise of the test: if this name were valid UTF-8, the narrow open below would
    // prove nothing about raw bytes.
    EXPECT_FALSE(g_utf8_validate(raw.c_str(), -1, nullptr));

    gunichar2 *wide = g_utf8_to_utf16(utf8.c_str(), -1, nullptr, nullptr, nullptr);
    ASSERT_NE(wide, nullptr);
    HANDLE h = CreateFileW(reinterpret_cast<WCHAR *>(wide), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    g_free(wide);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[8] = {};
    DWORD n = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    // The string is built from n bytes, as ReadFile adds no terminator.
    EXPECT_EQ(std::string(buf, n), std::to_string(utf8.size()));
    CloseHandle(h);

    h = CreateFileA(raw.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &n, nullptr));
    EXPECT_EQ(std::string(buf, n), std::to_string(raw.size()));
    CloseHandle(h);

    // A lone surrogate has no UTF-8 form.
    const WCHAR bad[] = {'x', 0xD800, 0};
    // The name must be refused for its form, before any question of whether such a file exists,
    // hence ERROR_INVALID_NAME and not a not-found code.
    EXPECT_EQ(CreateFileW(bad, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    // A missing wide name is a missing file, as with the narrow call.
    gunichar2 *missing =
        g_utf8_to_utf16((dir + "/none.bin").c_str(), -1, nullptr, nullptr, nullptr);
    EXPECT_EQ(CreateFileW(reinterpret_cast<WCHAR *>(missing), GENERIC_READ, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    g_free(missing);
}

} // namespace

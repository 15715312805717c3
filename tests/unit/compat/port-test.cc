// Completion ports: transfers on a bound handle run on the port's workers,
// each reporting through its request block, its event and one packet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "compat/win32/port.h"
#include "test-util.h"

namespace
{

OVERLAPPED at(uint64_t off, HANDLE event = nullptr)
{
    OVERLAPPED ov = {};
    ov.Offset = (DWORD)off;
    ov.OffsetHigh = (DWORD)(off >> 32);
    ov.hEvent = event;
    return ov;
}

struct Port {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE port = nullptr;

    explicit Port(const std::string &path, ULONG_PTR key = 7)
    {
        file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        if (port && CreateIoCompletionPort(file, port, key, 0) != port) {
            CloseHandle(port);
            port = nullptr;
        }
    }
    ~Port()
    {
        // The order the block layer closes them in: the port first.
        if (port) {
            CloseHandle(port);
        }
        CloseHandle(file);
    }

    // Waits for one packet.
    BOOL take(DWORD *bytes, ULONG_PTR *key, OVERLAPPED **ov)
    {
        return GetQueuedCompletionStatus(port, bytes, key, ov, 10000);
    }
};

TEST(Win32Port, EmptyPortTimesOutAtOnce)
{
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    DWORD bytes = 1;
    ULONG_PTR key = 1;
    OVERLAPPED dummy, *ov = &dummy;
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(ov, nullptr);
    // Binding something that is no file fails.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(CreateIoCompletionPort(ev, port, 0, 0), nullptr);
    CloseHandle(ev);
    CloseHandle(port);
}

// Many writes in flight at their own offsets, then reads of them: every
// request reports pending, ends with its own packet (key, count, block)
// and its event, and the data lands where each one said.
TEST(Win32Port, TransfersCompleteThroughPacketsAndEvents)
{
    std::string path = zuvo_test_tmpdir() + "/p.bin";
    Port p(path);
    ASSERT_NE(p.port, nullptr);
    constexpr int count = 64;
    constexpr DWORD len = 4096;
    std::vector<std::vector<char>> bufs(count, std::vector<char>(len));
    std::vector<OVERLAPPED> ovs(count);
    std::vector<HANDLE> events(count);
    for (int i = 0; i < count; i++) {
        std::fill(bufs[i].begin(), bufs[i].end(), (char)('A' + i % 26));
        events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ovs[i] = at((uint64_t)(count - 1 - i) * len, events[i]);
        DWORD n = 99;
        EXPECT_FALSE(WriteFile(p.file, bufs[i].data(), len, &n, &ovs[i]));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    std::set<OVERLAPPED *> seen;
    for (int i = 0; i < count; i++) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *ov = nullptr;
        ASSERT_TRUE(p.take(&bytes, &key, &ov));
        EXPECT_EQ(bytes, len);
        EXPECT_EQ(key, 7u);
        ASSERT_TRUE(ov >= &ovs[0] && ov < &ovs[0] + count);
        EXPECT_TRUE(seen.insert(ov).second);
        EXPECT_EQ(ov->Internal, ERROR_SUCCESS);
        EXPECT_EQ(ov->InternalHigh, len);
    }
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(WaitForSingleObject(events[i], 10000), WAIT_OBJECT_0);
        DWORD done = 0;
        EXPECT_TRUE(GetOverlappedResult(p.file, &ovs[i], &done, FALSE));
        EXPECT_EQ(done, len);
    }
    int fd = open(path.c_str(), O_RDONLY);
    for (int i = 0; i < count; i++) {
        char c = 0;
        ASSERT_EQ(pread(fd, &c, 1, (off_t)(count - 1 - i) * len + len - 1), 1);
        EXPECT_EQ(c, (char)('A' + i % 26)) << i;
    }
    close(fd);

    // A read across the end gives the bytes there; one past it fails as
    // the end of the file, through the packet.
    std::vector<char> rbuf(2 * len);
    OVERLAPPED rov = at((uint64_t)(count - 1) * len);
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(p.file, rbuf.data(), 2 * len, &n, &rov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED *ov = nullptr;
    ASSERT_TRUE(p.take(&bytes, &key, &ov));
    EXPECT_EQ(ov, &rov);
    EXPECT_EQ(bytes, len);
    EXPECT_EQ(rbuf[0], 'A');
    rov = at((uint64_t)count * len);
    EXPECT_FALSE(ReadFile(p.file, rbuf.data(), len, &n, &rov));
    EXPECT_FALSE(p.take(&bytes, &key, &ov));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(ov, &rov);
    EXPECT_EQ(bytes, 0u);
    for (HANDLE e : events) {
        CloseHandle(e);
    }
}

// Many requests on one event, as a completion handler uses it: clear the
// event, then drain the port.  However completions and drains interleave,
// every packet is found after some wake-up; none waits for a later request.
TEST(Win32Port, SharedEventNeverLosesAPacket)
{
    std::string path = zuvo_test_tmpdir() + "/s.bin";
    Port p(path);
    ASSERT_NE(p.port, nullptr);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr int rounds = 200, depth = 16;
    std::vector<char> buf(512 * depth);
    std::vector<OVERLAPPED> ovs(depth);
    for (int round = 0; round < rounds; round++) {
        for (int i = 0; i < depth; i++) {
            ovs[i] = at((uint64_t)i * 512, ev);
            DWORD n = 0;
            ASSERT_FALSE(WriteFile(p.file, buf.data() + i * 512, 512, &n, &ovs[i]));
        }
        int taken = 0;
        while (taken < depth) {
            // Only the event says when to look: a lost signal hangs here.
            ASSERT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0) << round << " " << taken;
            ResetEvent(ev);
            DWORD bytes;
            ULONG_PTR key;
            OVERLAPPED *ov;
            while (GetQueuedCompletionStatus(p.port, &bytes, &key, &ov, 0) || ov) {
                taken++;
            }
        }
        EXPECT_EQ(taken, depth);
    }
    CloseHandle(ev);
}

// A failed transfer: FALSE with the request block and its error.
TEST(Win32Port, FailedTransferReportsItsError)
{
    std::string path = zuvo_test_tmpdir() + "/f.bin";
    Port p(path);
    ASSERT_NE(p.port, nullptr);
    char buf[512] = {};
    OVERLAPPED ov = at(0);
    DWORD n = 0;
    zuvo_win32_file_inject_error(ERROR_DISK_FULL, 1);
    EXPECT_FALSE(WriteFile(p.file, buf, sizeof(buf), &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD bytes = 9;
    ULONG_PTR key = 0;
    OVERLAPPED *got = nullptr;
    EXPECT_FALSE(p.take(&bytes, &key, &got));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(got, &ov);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(ov.Internal, ERROR_DISK_FULL);
    DWORD done = 0;
    EXPECT_FALSE(GetOverlappedResult(p.file, &ov, &done, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
}

// Closing the port while a file is still bound keeps the workers until
// the file goes: a transfer queued after that still completes.
TEST(Win32Port, PortOutlivesItsHandleWhileBound)
{
    std::string path = zuvo_test_tmpdir() + "/o.bin";
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE port = CreateIoCompletionPort(file, nullptr, 3, 1);
    ASSERT_NE(port, nullptr);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = at(0, ev);
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(file, "abc", 3, &n, &ov));
    EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
    CloseHandle(port);
    CloseHandle(file);
    CloseHandle(ev);
    int fd = open(path.c_str(), O_RDONLY);
    char buf[3];
    EXPECT_EQ(read(fd, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    close(fd);
}

} // namespace

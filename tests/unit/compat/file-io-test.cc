// File handles as the block layer uses them: positioned writes and their
// repetition, the append-only handle that keeps appending, unbuffered
// opens, sizes, truncation, flushing, byte-range locks and the test switch
// that fails transfers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "compat/win32/file.h"
#include "compat/win32/port.h"
#include "compat/win32/volume.h"
#include "compat/page-cache.h"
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

OVERLAPPED at(uint64_t off)
{
    OVERLAPPED ov = {};
    ov.Offset = (DWORD)off;
    ov.OffsetHigh = (DWORD)(off >> 32);
    return ov;
}

HANDLE open_rw(const std::string &path, DWORD disposition = OPEN_ALWAYS, DWORD attrs = 0)
{
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | attrs, nullptr);
}

// Writes through a request block land at its offset and leave the file
// position alone; without one they go to the position.  An append-only
// handle (the character-device "file" back end's) appends either way.
TEST(Win32FileIo, PositionedWritesAndAppend)
{
    std::string path = zuvo_test_tmpdir() + "/w.bin";
    HANDLE h = open_rw(path, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    OVERLAPPED ov = at(6);
    ASSERT_TRUE(WriteFile(h, "world", 5, &n, &ov));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(ov.InternalHigh, 5u);
    ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr)); // at position 0
    ov = at(5);
    ASSERT_TRUE(WriteFile(h, " ", 1, &n, &ov));
    EXPECT_EQ(slurp(path), "hello world");
    // Far above 4 GiB: both offset words count.
    const uint64_t far = (5ull << 32) + 2;
    ov = at(far);
    ASSERT_TRUE(WriteFile(h, "!", 1, &n, &ov));
    DWORD high = 0;
    EXPECT_EQ(GetFileSize(h, &high), 3u);
    EXPECT_EQ(high, 5u);
    CloseHandle(h);

    std::string log = zuvo_test_tmpdir() + "/log.txt";
    for (const char *text : {"one ", "two"}) {
        HANDLE a = CreateFileA(log.c_str(), ZWIN32_APPEND_ACCESS, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(a, INVALID_HANDLE_VALUE);
        OVERLAPPED zero = at(0);
        ASSERT_TRUE(WriteFile(a, text, (DWORD)strlen(text), &n, &zero));
        CloseHandle(a);
    }
    EXPECT_EQ(slurp(log), "one two");
}

// A write cut short by the host (here the file size limit) is repeated;
// the repetition's failure is reported with the bytes that did go out.
TEST(Win32FileIo, ShortWriteRepeatsThenReportsTheError)
{
    std::string path = zuvo_test_tmpdir() + "/limit.bin";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {.rlim_cur = 1000, .rlim_max = RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &rl);
        HANDLE h = open_rw(path, CREATE_ALWAYS);
        static char buf[4096];
        memset(buf, 'x', sizeof(buf));
        DWORD n = 0;
        OVERLAPPED ov = at(0);
        BOOL ok = WriteFile(h, buf, sizeof(buf), &n, &ov);
        _exit(!ok && n == 1000 && GetLastError() == ERROR_FILE_TOO_LARGE ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(zuvo_test_reap_child(pid, 30, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(slurp(path).size(), 1000u);
    EXPECT_EQ(zuvo_win32_error_to_errno(ERROR_FILE_TOO_LARGE), EFBIG);
}

TEST(Win32FileIo, UnbufferedOpenBypassesTheCache)
{
    std::string path = zuvo_test_tmpdir() + "/direct.bin";
    HANDLE h = open_rw(path, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER) {
        GTEST_SKIP() << "the test directory's file system has no direct I/O";
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(fcntl(zuvo_win32_file_fd(h), F_GETFL) & O_DIRECT);
    DWORD spc = 0, bps = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA(path.c_str(), &spc, &bps, nullptr, nullptr));
    void *buf = aligned_alloc(4096, 4096);
    memset(buf, 0xa5, 4096);
    DWORD n = 0;
    OVERLAPPED ov = at(bps);
    EXPECT_TRUE(WriteFile(h, buf, 4096, &n, &ov));
    // An offset off the volume's alignment is refused by the host.
    if (bps > 1) {
        ov = at(bps / 2);
        EXPECT_FALSE(WriteFile(h, buf, 4096, &n, &ov));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    free(buf);
    CloseHandle(h);
    h = open_rw(path, OPEN_EXISTING);
    EXPECT_FALSE(fcntl(zuvo_win32_file_fd(h), F_GETFL) & O_DIRECT);
    CloseHandle(h);
}

TEST(Win32FileIo, SizesTruncationAndFlush)
{
    std::string path = zuvo_test_tmpdir() + "/t.bin";
    HANDLE h = open_rw(path, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    static const struct {
        int64_t length;
    } rows[] = {{4096}, {(6LL << 32) + 512}, {1000}, {0}};
    for (const auto &row : rows) {
        int32_t high = (int32_t)(row.length >> 32);
        DWORD low = SetFilePointer(h, (int32_t)(uint32_t)row.length, &high, FILE_BEGIN);
        ASSERT_EQ(low, (DWORD)row.length) << row.length;
        ASSERT_TRUE(SetEndOfFile(h)) << row.length;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, row.length);
        DWORD hi = 99;
        EXPECT_EQ(GetFileSize(h, &hi), (DWORD)row.length);
        EXPECT_EQ(hi, (DWORD)(row.length >> 32));
    }
    // A size whose low word is all ones is no failure.
    int32_t high = 0;
    ASSERT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    ASSERT_TRUE(SetEndOfFile(h));
    DWORD hi = 7;
    EXPECT_EQ(GetFileSize(h, &hi), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(hi, 0u);
    // Before the beginning.
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_TRUE(FlushFileBuffers(h));
    CloseHandle(h);
    EXPECT_FALSE(FlushFileBuffers(nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Locks belong to the handle: two handles of one process conflict as two
// processes would, and closing a handle releases its locks.
TEST(Win32FileIo, ByteRangeLocksConflictBetweenHandles)
{
    std::string path = zuvo_test_tmpdir() + "/lock.bin";
    HANDLE first = open_rw(path, CREATE_ALWAYS);
    HANDLE second = open_rw(path, OPEN_EXISTING);
    HANDLE reader = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const DWORD ex = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;
    const DWORD sh = LOCKFILE_FAIL_IMMEDIATELY;
    static const struct {
        DWORD held, asked;
        bool granted;
    } rows[] = {
        {sh, sh, true},
        {sh, ex, false},
        {ex, sh, false},
        {ex, ex, false},
    };
    for (const auto &row : rows) {
        OVERLAPPED ov = at(0);
        ASSERT_TRUE(LockFileEx(first, row.held, 0, ~0u, ~0u, &ov));
        ov = at(0);
        EXPECT_EQ(LockFileEx(second, row.asked, 0, ~0u, ~0u, &ov), row.granted ? TRUE : FALSE)
            << row.held << " " << row.asked;
        if (!row.granted) {
            EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
        } else {
            ov = at(0);
            EXPECT_TRUE(UnlockFileEx(second, 0, ~0u, ~0u, &ov));
        }
        ov = at(0);
        EXPECT_TRUE(UnlockFileEx(first, 0, ~0u, ~0u, &ov));
    }
    // Disjoint ranges do not conflict.
    OVERLAPPED ov = at(0);
    ASSERT_TRUE(LockFileEx(first, ex, 0, 512, 0, &ov));
    ov = at(512);
    EXPECT_TRUE(LockFileEx(second, ex, 0, 512, 0, &ov));
    CloseHandle(second);
    // A shared lock needs only read access; closing FIRST releases its lock.
    ov = at(0);
    EXPECT_FALSE(LockFileEx(reader, sh, 0, ~0u, ~0u, &ov));
    CloseHandle(first);
    ov = at(0);
    EXPECT_TRUE(LockFileEx(reader, sh, 0, ~0u, ~0u, &ov));
    CloseHandle(reader);
}

TEST(Win32FileIo, TestSwitchFailsTheNextTransfers)
{
    std::string path = zuvo_test_tmpdir() + "/eio.bin";
    HANDLE h = open_rw(path, CREATE_ALWAYS);
    DWORD n = 0;
    OVERLAPPED ov = at(0);
    ASSERT_TRUE(WriteFile(h, "data", 4, &n, &ov));
    zuvo_win32_file_inject_error(ERROR_IO_DEVICE, 2);
    char buf[4];
    for (int i = 0; i < 2; i++) {
        ov = at(0);
        n = 9;
        EXPECT_FALSE(ReadFile(h, buf, 4, &n, &ov)) << i;
        EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(ov.Internal, ERROR_IO_DEVICE);
    }
    EXPECT_EQ(zuvo_win32_error_to_errno(ERROR_IO_DEVICE), EIO);
    ov = at(0);
    EXPECT_TRUE(ReadFile(h, buf, 4, &n, &ov));
    EXPECT_EQ(std::string(buf, 4), "data");
    CloseHandle(h);
}

// Reads ReadFile's way: each element at its offset, stopping at the first
// short transfer or failure.  The reference for the vectored transfer.
size_t walk_read(HANDLE h, const std::vector<iovec> &iov, uint64_t off)
{
    size_t done = 0;
    for (const iovec &v : iov) {
        OVERLAPPED ov = at(off + done);
        DWORD n = 0;
        if (!ReadFile(h, v.iov_base, (DWORD)v.iov_len, &n, &ov)) {
            break;
        }
        done += n;
        if (n < v.iov_len) {
            break;
        }
    }
    return done;
}

// A 20000-byte file of a pattern that tells every byte's offset apart.
std::string pattern_file(const char *name)
{
    std::string path = zuvo_test_tmpdir() + "/" + name;
    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = (char)(i * 7 + i / 251);
    }
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// Vectors read from the pattern file: element lengths and the offset.
struct Shape {
    const char *name;
    std::vector<size_t> lens;
    uint64_t off;
};

std::vector<Shape> read_shapes()
{
    std::vector<size_t> many(IOV_MAX + 100, 9);
    return {
        {"one", {4096}, 0},
        {"several", {512, 4096, 1, 3000}, 100},
        {"empty elements", {0, 100, 0, 0, 200, 0}, 7},
        {"ends inside the second", {8000, 8000, 8000}, 5000},
        {"ends at an element's end", {10000, 5000, 100}, 5000},
        {"ends at the end of the file", {15000}, 5000},
        {"starts at the end", {10, 10}, 20000},
        {"starts past the end", {10}, 30000},
        {"more elements than one call takes", many, 3},
        {"many, past the end", many, 19000},
    };
}

// Two buffers of SHAPE's size filled with 'x', with a vector over each.
struct ShapeBuffers {
    std::vector<char> a, b;
    std::vector<iovec> va, vb;
    size_t total = 0;

    explicit ShapeBuffers(const Shape &shape)
    {
        for (size_t l : shape.lens) {
            total += l;
        }
        a.assign(total + 1, 'x');
        b.assign(total + 1, 'x');
        size_t pos = 0;
        for (size_t l : shape.lens) {
            va.push_back({a.data() + pos, l});
            vb.push_back({b.data() + pos, l});
            pos += l;
        }
    }
};

// The vectored transfer reads what the element walk reads, for element
// shapes with empty elements, ends inside, at and past the end of the
// file, and more elements than one system call takes.
TEST(Win32FileIo, VectorTransferReadsAsTheElementWalk)
{
    std::string path = pattern_file("vec.bin");
    HANDLE h = open_rw(path, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const Shape &shape : read_shapes()) {
        SCOPED_TRACE(shape.name);
        ShapeBuffers buf(shape);
        std::vector<char> &a = buf.a, &b = buf.b;
        std::vector<iovec> &va = buf.va, &vb = buf.vb;
        size_t done = 99;
        EXPECT_EQ(zuvo_win32_file_transfer_vector(h, true, va.data(), (int)va.size(), shape.off,
                                                  &done),
                  ERROR_SUCCESS);
        EXPECT_EQ(done, walk_read(h, vb, shape.off));
        EXPECT_EQ(a, b);
    }
    CloseHandle(h);
}

// A vectored write lands each element after the one before; the test
// switch fails the whole vector once, before it touches the file; a pipe
// and an append-only handle are left to the caller's walk.
TEST(Win32FileIo, VectorTransferWritesAndRefuses)
{
    std::string path = zuvo_test_tmpdir() + "/vecw.bin";
    HANDLE h = open_rw(path, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char one[] = "hello", two[] = "", three[] = "world";
    iovec v[3] = {{one, 5}, {two, 0}, {three, 5}};
    size_t done = 0;
    zuvo_win32_file_inject_error(ERROR_IO_DEVICE, 1);
    EXPECT_EQ(zuvo_win32_file_transfer_vector(h, false, v, 3, 4, &done), ERROR_IO_DEVICE);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(zuvo_win32_file_transfer_vector(h, false, v, 3, 4, &done), ERROR_SUCCESS);
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(slurp(path), std::string("\0\0\0\0helloworld", 14));
    CloseHandle(h);

    HANDLE app = CreateFileA(path.c_str(), ZWIN32_APPEND_ACCESS, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(app, INVALID_HANDLE_VALUE);
    done = 7;
    EXPECT_EQ(zuvo_win32_file_transfer_vector(app, false, v, 3, 0, &done), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(done, 0u);
    CloseHandle(app);
    EXPECT_EQ(slurp(path), std::string("\0\0\0\0helloworld", 14));

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HANDLE p = zuvo_win32_file_from_fd(fds[0]);
    ASSERT_NE(p, INVALID_HANDLE_VALUE);
    EXPECT_EQ(zuvo_win32_file_transfer_vector(p, true, v, 3, 0, &done), ERROR_NOT_SUPPORTED);
    CloseHandle(p);
    close(fds[1]);
}

// With the whole file in the host cache, the read that never waits reads
// what the vectored transfer reads, for every shape: all of it
// (ERROR_SUCCESS), or, where the file ends inside the vector, the bytes
// before the end with the rest left to a blocking read.
TEST(Win32FileIo, ReadIfReadyReadsWhatTheTransferReadsFromTheCache)
{
    std::string path = pattern_file("ready.bin"); // just written: cached
    HANDLE h = open_rw(path, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const Shape &shape : read_shapes()) {
        SCOPED_TRACE(shape.name);
        ShapeBuffers buf(shape);
        size_t ref = 0, done = 99;
        ASSERT_EQ(zuvo_win32_file_transfer_vector(h, true, buf.vb.data(), (int)buf.vb.size(),
                                                  shape.off, &ref),
                  ERROR_SUCCESS);
        DWORD err = zuvo_win32_file_read_vector_if_ready(h, buf.va.data(), (int)buf.va.size(),
                                                         shape.off, &done);
        EXPECT_EQ(err, ref == buf.total ? ERROR_SUCCESS : ERROR_IO_INCOMPLETE);
        EXPECT_EQ(done, ref);
        EXPECT_EQ(buf.a, buf.b);
    }
    CloseHandle(h);
}

// Bytes the host cache does not hold are not waited for: the read stops
// before them, what it did read is right, and once a blocking read brought
// them in, all of it reads at once.
TEST(Win32FileIo, ReadIfReadyLeavesUncachedBytesToABlockingRead)
{
    constexpr size_t kSize = 1 << 20, kCached = 256 << 10;
    std::string path = zuvo_test_tmpdir() + "/cold.bin";
    std::vector<char> data(kSize);
    for (size_t i = 0; i < kSize; i++) {
        data[i] = (char)(i * 13 + i / 4093);
    }
    {
        std::ofstream(path, std::ios::binary).write(data.data(), (std::streamsize)kSize);
    }
    HANDLE h = open_rw(path, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    if (!zuvo_test_cache_only_first(zuvo_win32_file_fd(h), kSize, kCached)) {
        CloseHandle(h);
        GTEST_SKIP() << "the test directory's file system keeps dropped pages";
    }

    std::vector<char> got(kSize, 'x');
    iovec v[2] = {{got.data(), kSize / 2}, {got.data() + kSize / 2, kSize / 2}};
    size_t done = 0;
    EXPECT_EQ(zuvo_win32_file_read_vector_if_ready(h, v, 2, 0, &done), ERROR_IO_INCOMPLETE);
    EXPECT_LT(done, kSize);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + (ptrdiff_t)done, data.begin()));
    EXPECT_EQ(got[done], 'x');

    size_t rest = 0;
    ASSERT_EQ(zuvo_win32_file_transfer_vector(h, true, v, 2, 0, &rest), ERROR_SUCCESS);
    ASSERT_EQ(rest, kSize);
    std::fill(got.begin(), got.end(), 'x');
    EXPECT_EQ(zuvo_win32_file_read_vector_if_ready(h, v, 2, 0, &done), ERROR_SUCCESS);
    EXPECT_EQ(done, kSize);
    EXPECT_EQ(got, data);
    CloseHandle(h);
}

// Handles that cannot be read without waiting are refused with nothing
// done (the caller then makes the blocking transfer); a bad offset and the
// test switch's failure come back as the transfer's errors, the switch
// failing one read only.
TEST(Win32FileIo, ReadIfReadyRefusesAndFails)
{
    std::string path = pattern_file("ready-refuse.bin");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HANDLE pipe_end = zuvo_win32_file_from_fd(fds[0]);
    HANDLE bound = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(bound, port, 1, 0), port);
    HANDLE direct = open_rw(path, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
    HANDLE plain = open_rw(path, OPEN_EXISTING);

    alignas(4096) static char buf[4096];
    iovec v = {buf, sizeof(buf)};
    struct Case {
        const char *name;
        HANDLE h;
        uint64_t off;
        DWORD inject;
        DWORD want;
    } cases[] = {
        {"a pipe", pipe_end, 0, 0, ERROR_NOT_SUPPORTED},
        {"bound to a port", bound, 0, 0, ERROR_NOT_SUPPORTED},
        {"unbuffered", direct, 0, 0, ERROR_NOT_SUPPORTED},
        {"an offset past the largest", plain, (uint64_t)INT64_MAX + 1, 0,
         ERROR_INVALID_PARAMETER},
        {"the test switch", plain, 0, ERROR_IO_DEVICE, ERROR_IO_DEVICE},
        {"after the switch's one failure", plain, 0, 0, ERROR_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.h == INVALID_HANDLE_VALUE) {
            continue; // no direct I/O in the test directory
        }
        if (c.inject) {
            zuvo_win32_file_inject_error(c.inject, 1);
        }
        size_t done = 99;
        EXPECT_EQ(zuvo_win32_file_read_vector_if_ready(c.h, &v, 1, c.off, &done), c.want);
        EXPECT_EQ(done, c.want == ERROR_SUCCESS ? sizeof(buf) : 0u);
    }
    CloseHandle(plain);
    if (direct != INVALID_HANDLE_VALUE) {
        CloseHandle(direct);
    }
    CloseHandle(bound);
    CloseHandle(port);
    CloseHandle(pipe_end);
    close(fds[1]);
}

} // namespace

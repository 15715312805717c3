// The "file" and "host_device" drivers on real host files and devices:
// both request paths, buffered and unbuffered, the end of the file, host
// errors reaching the caller as errors, sizes, creation, close, reopen,
// options and their messages.
#include "file-harness.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "compat/loop-device.h"
#include "compat/page-cache.h"
#include "compat/win32/file.h"
#include "compat/win32/volume.h"
#include "trace-capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace
{

class FileWin32 : public FileNodeTest
{
  protected:
    // A file nobody may open for writing, not even root; empty when the
    // test directory's file system has no immutable files.
    static std::string immutable_file()
    {
        std::string path = tmp("immutable");
        make_file(path, 4096);
        if (sh("chattr +i '" + path + "' 2>&1; echo $?") != "0") {
            return "";
        }
        return path;
    }
};

struct PathConfig {
    const char *name;
    const char *aio;
    int flags;
};
constexpr PathConfig path_configs[] = {
    {"threads", "threads", BDRV_OPEN_READ_WRITE},
    {"native", "native", BDRV_OPEN_READ_WRITE},
    {"threads, direct", "threads", BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_CACHE},
    {"native, direct", "native", BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_CACHE},
};

// A read across the end gives the file's bytes then zeros; one wholly past
// it gives zeros; writes of one and of several elements land in order at
// their own offsets and read back through a several-element vector.
TEST_F(FileWin32, ReadsWritesAndTheEndOfTheFile)
{
    for (const PathConfig &cfg : path_configs) {
        SCOPED_TRACE(cfg.name);
        std::string path = tmp("img");
        const size_t size = 64 * 1024 + 4096; // ends inside the last request
        make_file(path, size);
        BlockDriverState *bs = open_node("file", path, cfg.flags, {{"aio", cfg.aio}});
        ASSERT_NE(bs, nullptr);
        uint32_t align = bs->bl.request_alignment;
        ASSERT_GE(align, 1u);
        ASSERT_EQ(bdrv_getlength(bs), (int64_t)size);

        Buf across(16384, 0xee);
        ASSERT_EQ(rw_buf(bs, false, size - 4096, across.p, across.len), 0);
        for (size_t i = 0; i < across.len; i++) {
            uint8_t want = i < 4096 ? pattern(size - 4096 + i) : 0;
            ASSERT_EQ(across.p[i], want) << i;
        }
        Buf past(8192, 0xee);
        ASSERT_EQ(rw_buf(bs, false, size + 65536, past.p, past.len), 0);
        EXPECT_EQ(std::vector<uint8_t>(past.p, past.p + past.len),
                  std::vector<uint8_t>(past.len, 0));

        // Three elements, written at 8192 and read back as one.
        Buf a(4096, 'a'), b(8192, 'b'), c(4096, 'c');
        ZUVOIOVector qiov;
        zuvo_iovec_init(&qiov, 3);
        zuvo_iovec_add(&qiov, a.p, a.len);
        zuvo_iovec_add(&qiov, b.p, b.len);
        zuvo_iovec_add(&qiov, c.p, c.len);
        ASSERT_EQ(rw(bs, true, 8192, &qiov), 0);
        zuvo_iovec_destroy(&qiov);
        Buf whole(16384 + 8192);
        ASSERT_EQ(rw_buf(bs, false, 4096, whole.p, whole.len), 0);
        for (size_t i = 0; i < whole.len; i++) {
            size_t at = 4096 + i;
            uint8_t want = at < 8192    ? pattern(at)
                           : at < 12288 ? 'a'
                           : at < 20480 ? 'b'
                           : at < 24576 ? 'c'
                                        : pattern(at);
            ASSERT_EQ(whole.p[i], want) << at;
        }
        // A read into several elements across the end: bytes, then zeros
        // in the later elements.
        Buf r1(4096, 0xee), r2(8192, 0xee);
        zuvo_iovec_init(&qiov, 2);
        zuvo_iovec_add(&qiov, r1.p, r1.len);
        zuvo_iovec_add(&qiov, r2.p, r2.len);
        ASSERT_EQ(rw(bs, false, size - 8192, &qiov), 0);
        zuvo_iovec_destroy(&qiov);
        EXPECT_EQ(r1.p[0], pattern(size - 8192));
        EXPECT_EQ(r2.p[4095], pattern(size - 1));
        EXPECT_EQ(r2.p[4096], 0);
        EXPECT_EQ(r2.p[8191], 0);
        EXPECT_EQ(flush(bs), 0);
        bdrv_unref(bs);
    }
}

// Unbuffered nodes take buffers of any address and elements of any length:
// what the host cannot transfer in place goes through an aligned copy.
TEST_F(FileWin32, UnbufferedTakesAnyBuffer)
{
    std::string path = tmp("img");
    for (const char *aio : {"threads", "native"}) {
        SCOPED_TRACE(aio);
        make_file(path, 65536);
        BlockDriverState *bs =
            open_node("file", path, BDRV_OPEN_READ_WRITE | BDRV_OPEN_NO_CACHE, {{"aio", aio}});
        ASSERT_NE(bs, nullptr);
        EXPECT_GE(bdrv_min_mem_align(bs), (size_t)bs->bl.request_alignment);
        uint32_t align = bs->bl.request_alignment;
        std::vector<uint8_t> raw(3 * align + 64);
        uint8_t *odd = raw.data() + 3; // no alignment at all
        ZUVOIOVector qiov;
        zuvo_iovec_init(&qiov, 2);
        zuvo_iovec_add(&qiov, odd, align + 100);
        zuvo_iovec_add(&qiov, odd + align + 100, align - 100);
        ASSERT_EQ(rw(bs, false, align, &qiov), 0);
        for (uint32_t i = 0; i < 2 * align; i++) {
            ASSERT_EQ(odd[i], pattern(align + i)) << i;
        }
        memset(odd, 0x6d, 2 * align);
        ASSERT_EQ(rw(bs, true, 2 * align, &qiov), 0);
        zuvo_iovec_destroy(&qiov);
        Buf back(2 * align);
        ASSERT_EQ(rw_buf(bs, false, 2 * align, back.p, back.len), 0);
        EXPECT_EQ(back.p[0], 0x6d);
        EXPECT_EQ(back.p[2 * align - 1], 0x6d);
        bdrv_unref(bs);
    }
}

// A file whose end is inside a sector: an unbuffered read across it gives
// the bytes up to the end, then zeros.
TEST_F(FileWin32, EndInsideASector)
{
    std::string path = tmp("img");
    for (const PathConfig &cfg : path_configs) {
        SCOPED_TRACE(cfg.name);
        make_file(path, 8192 + 1000);
        BlockDriverState *bs = open_node("file", path, cfg.flags, {{"aio", cfg.aio}});
        ASSERT_NE(bs, nullptr);
        Buf buf(8192, 0xee);
        ASSERT_EQ(rw_buf(bs, false, 8192, buf.p, buf.len), 0);
        for (size_t i = 0; i < buf.len; i++) {
            ASSERT_EQ(buf.p[i], i < 1000 ? pattern(8192 + i) : 0) << i;
        }
        bdrv_unref(bs);
    }
}

// A host error is an error, never data: the read fails with the errno and
// leaves the caller's buffer as it was; a failed write is -ENOSPC for a
// full disk and -EIO for anything else.
TEST_F(FileWin32, HostErrorsReachTheCaller)
{
    static const struct {
        DWORD error;
        bool write;
        int ret;
    } rows[] = {
        {ERROR_IO_DEVICE, false, -EIO},    {ERROR_GEN_FAILURE, false, -EIO},
        {ERROR_IO_DEVICE, true, -EIO},     {ERROR_DISK_FULL, true, -ENOSPC},
        {ERROR_ACCESS_DENIED, true, -EIO}, {ERROR_ACCESS_DENIED, false, -EACCES},
        {ERROR_DISK_FULL, false, -ENOSPC},
    };
    std::string path = tmp("img");
    make_file(path, 65536);
    for (const char *aio : {"threads", "native"}) {
        BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE, {{"aio", aio}});
        ASSERT_NE(bs, nullptr);
        for (const auto &row : rows) {
            SCOPED_TRACE(std::string(aio) + " " + std::to_string(row.error) +
                         (row.write ? " write" : " read"));
            Buf buf(4096, 0x5a);
            zuvo_win32_file_inject_error(row.error, 1);
            EXPECT_EQ(rw_buf(bs, row.write, 0, buf.p, buf.len), row.ret);
            zuvo_win32_file_inject_error(0, 0);
            EXPECT_EQ(buf.p[0], 0x5a);
            EXPECT_EQ(buf.p[4095], 0x5a);
        }
        // The second element's failure fails the whole vector.
        Buf a(4096), b(4096, 0x5a);
        ZUVOIOVector qiov;
        zuvo_iovec_init(&qiov, 2);
        zuvo_iovec_add(&qiov, a.p, a.len);
        zuvo_iovec_add(&qiov, b.p, b.len);
        bool native = !strcmp(aio, "native");
        // The native path moves both elements in one transfer.
        zuvo_win32_file_inject_error(0, 0);
        if (!native) {
            // Let the first element through, fail the second.
            Buf probe(4096);
            ASSERT_EQ(rw_buf(bs, false, 0, probe.p, probe.len), 0);
        }
        zuvo_win32_file_inject_error(ERROR_IO_DEVICE, 1);
        if (!native) {
            // The first transfer takes the injected error; the walk stops.
            EXPECT_EQ(rw(bs, false, 0, &qiov), -EIO);
        } else {
            EXPECT_EQ(rw(bs, false, 0, &qiov), -EIO);
        }
        zuvo_win32_file_inject_error(0, 0);
        EXPECT_EQ(b.p[0], 0x5a);
        zuvo_iovec_destroy(&qiov);
        bdrv_unref(bs);
    }
}

// A buffered read on the thread path whose bytes the host cache holds is
// read by the time the call returns, but its completion still comes later,
// from the main loop, as a worker's would; a backend's drain waits for it.
TEST_F(FileWin32, CachedReadsAreReadAtOnceAndCompleteLater)
{
    std::string path = tmp("img");
    make_file(path, 65536); // just written: in the host cache
    BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE, {{"aio", "threads"}});
    ASSERT_NE(bs, nullptr);
    Buf buf(8192, 0xee);
    ZUVOIOVector qiov;
    zuvo_iovec_init_buf(&qiov, buf.p, buf.len);
    Done d;
    ASSERT_NE(bs->drv->bdrv_aio_preadv(bs, 4096, buf.len, &qiov, 0, done_cb, &d), nullptr);
    EXPECT_FALSE(d.done);
    for (size_t i = 0; i < buf.len; i++) {
        ASSERT_EQ(buf.p[i], pattern(4096 + i)) << i;
    }
    EXPECT_EQ(wait(d), 0);

    BlockBackend *blk =
        blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    memset(buf.p, 0xee, buf.len);
    d = Done{};
    blk_aio_preadv(blk, 8192, &qiov, 0, done_cb, &d);
    EXPECT_FALSE(d.done);
    blk_drain(blk);
    EXPECT_TRUE(d.done);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(buf.p[0], pattern(8192));
    blk_unref(blk);
    bdrv_unref(bs);
}

// A read of which only the first part is in the host cache: that part is
// taken at once and the rest is read by a worker into the right elements,
// up to the end of the file and zeros after it.
TEST_F(FileWin32, PartlyCachedReadsGetTheRestFromTheWorker)
{
    constexpr size_t kSize = (1 << 20) + 1000, kCached = 256 << 10;
    std::string path = tmp("cold");
    make_file(path, kSize);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE, {{"aio", "threads"}});
    ASSERT_NE(bs, nullptr);
    struct Case {
        const char *name;
        int64_t off;
        std::vector<size_t> lens;
    } cases[] = {
        {"inside the file", 0, {100 << 10, 600 << 10, 324 << 10}},
        {"across the end", 0, {kCached + 3000, 800 << 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first part of the file is in the host cache.
        if (!zuvo_test_cache_only_first(fd, kSize, kCached)) {
            GTEST_SKIP() << "the test directory's file system keeps dropped pages";
        }

        size_t total = 0;
        for (size_t l : c.lens) {
            total += l;
        }
        Buf buf(total, 0xee);
        ZUVOIOVector qiov;
        zuvo_iovec_init(&qiov, (int)c.lens.size());
        size_t pos = 0;
        for (size_t l : c.lens) {
            zuvo_iovec_add(&qiov, buf.p + pos, l);
            pos += l;
        }
        EXPECT_EQ(rw(bs, false, c.off, &qiov), 0);
        zuvo_iovec_destroy(&qiov);
        for (size_t i = 0; i < total; i++) {
            size_t at = (size_t)c.off + i;
            ASSERT_EQ(buf.p[i], at < kSize ? pattern(at) : 0) << at;
        }
    }
    close(fd);
    bdrv_unref(bs);
}

// The thread path's trace line; flushes go to the pool on both paths.
TEST_F(FileWin32, ThreadPathTraceLine)
{
    std::string path = tmp("img");
    make_file(path, 8192);
    for (const char *aio : {"threads", "native"}) {
        SCOPED_TRACE(aio);
        BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE, {{"aio", aio}});
        ASSERT_NE(bs, nullptr);
        std::string text;
        {
            TraceCapture cap("file_paio_submit", "trace.log");
            Buf buf(1024);
            ASSERT_EQ(rw_buf(bs, false, 4096, buf.p, buf.len), 0);
            ASSERT_EQ(rw_buf(bs, true, 512, buf.p, 512), 0);
            ASSERT_EQ(flush(bs), 0);
            text = cap.text();
        }
        bool native = !strcmp(aio, "native");
        EXPECT_EQ(text.find("offset 4096 count 1024 type 1") != std::string::npos, !native) << text;
        EXPECT_EQ(text.find("offset 512 count 512 type 2") != std::string::npos, !native) << text;
        EXPECT_NE(text.find("offset 0 count 0 type 8"), std::string::npos) << text;
        EXPECT_NE(text.find("file_paio_submit acb 0x"), std::string::npos) << text;
        bdrv_unref(bs);
    }
}

// "aio" absent follows the native-I/O open flag; "threads" overrides it.
TEST_F(FileWin32, AioDefaultFollowsTheOpenFlag)
{
    std::string path = tmp("img");
    make_file(path, 8192);
    static const struct {
        const char *aio;
        int flags;
        bool pool;
    } rows[] = {
        {nullptr, 0, true},
        {nullptr, BDRV_OPEN_NATIVE_AIO, false},
        {"threads", BDRV_OPEN_NATIVE_AIO, true},
        {"native", 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.aio ? row.aio : "(absent)") + " " + std::to_string(row.flags));
        Options o;
        if (row.aio) {
            o.push_back({"aio", row.aio});
        }
        BlockDriverState *bs = open_node("file", path, row.flags, o);
        ASSERT_NE(bs, nullptr);
        TraceCapture cap("file_paio_submit", "trace.log");
        Buf buf(512);
        ASSERT_EQ(rw_buf(bs, false, 0, buf.p, buf.len), 0);
        EXPECT_EQ(cap.text().find("type 1") != std::string::npos, row.pool);
        bdrv_unref(bs);
    }
}

TEST_F(FileWin32, OpenOptionsAndTheirMessages)
{
    std::string path = tmp("img");
    make_file(path, 4096);
    static const struct {
        const char *driver;
        const char *key, *value;
        int flags;
        const char *error; // null: opens
    } rows[] = {
        {"file", "locking", "off", BDRV_OPEN_READ_WRITE, nullptr},
        {"file", "locking", "auto", BDRV_OPEN_READ_WRITE, nullptr},
        {"file", "locking", "on", BDRV_OPEN_READ_WRITE, "locking=on is not supported on Windows"},
        {"file", "locking", "maybe", 0, "invalid parameter value: maybe"},
        {"file", "aio", "io_uring", 0, "invalid parameter value: io_uring"},
        {"host_device", "aio", "native", 0, "AIO is not supported on Windows host devices"},
        {"host_device", "locking", "on", 0, nullptr},
        {"host_device", nullptr, nullptr, BDRV_OPEN_NATIVE_AIO,
         "AIO is not supported on Windows host devices"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.driver) + " " + (row.key ? row.key : "") + "=" +
                     (row.value ? row.value : ""));
        Options o;
        if (row.key) {
            o.push_back({row.key, row.value});
        }
        std::string why;
        BlockDriverState *bs = open_node(row.driver, path, row.flags, o, &why);
        if (!row.error) {
            EXPECT_NE(bs, nullptr) << why;
        } else {
            EXPECT_EQ(bs, nullptr);
            EXPECT_NE(why.find(row.error), std::string::npos) << why;
        }
        if (bs) {
            bdrv_unref(bs);
        }
    }
    // Opening never creates; the Windows text follows the name.
    std::string why;
    EXPECT_EQ(open_node("file", tmp("missing"), 0, {}, &why), nullptr);
    EXPECT_EQ(why, "Could not open '" + tmp("missing") +
                       "': The system cannot find the file specified.");
    EXPECT_FALSE(g_file_test(tmp("missing").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_EQ(open_node("host_device", tmp("missing"), 0, {}, &why), nullptr);
    EXPECT_EQ(why, "Could not open device: The system cannot find the file specified.");
    // Even root cannot write an immutable file.
    std::string locked = immutable_file();
    if (!locked.empty()) {
        EXPECT_EQ(open_node("file", locked, BDRV_OPEN_READ_WRITE, {}, &why), nullptr);
        EXPECT_EQ(why, "Could not open '" + locked + "': Access is denied.");
        sh("chattr -i '" + locked + "'");
    }
}

TEST_F(FileWin32, OpenFailureErrnoValues)
{
    std::string locked = immutable_file();
    static const struct {
        bool immutable;
        int flags;
        int ret;
    } rows[] = {
        {true, BDRV_OPEN_READ_WRITE, -EACCES},
        {false, 0, -EINVAL},
    };
    for (const auto &row : rows) {
        if (row.immutable && locked.empty()) {
            continue;
        }
        std::string name = row.immutable ? locked : "/nonexistent/img";
        ZDict *d = zdict_new();
        zdict_put_str(d, "filename", name.c_str());
        BlockDriverState *bs = bdrv_new();
        bs->opaque = g_malloc0(bdrv_file.instance_size);
        Error *err = nullptr;
        EXPECT_EQ(bdrv_file.bdrv_open(bs, d, row.flags, &err), row.ret) << name;
        error_free(err);
        g_free(bs->opaque);
        bs->opaque = nullptr;
        zobject_unref(d);
        bdrv_unref(bs);
    }
    if (!locked.empty()) {
        sh("chattr -i '" + locked + "'");
    }
}

TEST_F(FileWin32, AlignmentIsTheVolumesSectorSize)
{
    std::string path = tmp("img");
    make_file(path, 4096);
    DWORD spc, bps = 0;
    ASSERT_TRUE(GetDiskFreeSpaceA(path.c_str(), &spc, &bps, nullptr, nullptr));
    for (int flags : {0, (int)BDRV_OPEN_NO_CACHE}) {
        BlockDriverState *bs = open_node("file", path, flags);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(bs->bl.request_alignment, bps);
        EXPECT_FALSE(bs->bl.has_variable_length);
        EXPECT_EQ(bs->supported_truncate_flags, (unsigned)BDRV_REQ_ZERO_WRITE);
        bdrv_unref(bs);
    }
    // On a regular file "host_device" is a plain file of 512-byte units.
    BlockDriverState *bs = open_node("host_device", path, 0);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    EXPECT_TRUE(bs->bl.has_variable_length);
    EXPECT_EQ(bdrv_getlength(bs), 4096);
    bdrv_unref(bs);
}

TEST_F(FileWin32, LengthAllocatedSizeAndTruncate)
{
    std::string path = tmp("img");
    make_file(path, 4096);
    BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE);
    ASSERT_NE(bs, nullptr);
    Error *err = nullptr;
    static const int64_t lengths[] = {(5LL << 32) + 1536, 1 << 20, 512, 0, 3000};
    for (int64_t len : lengths) {
        ASSERT_EQ(bdrv_file.bdrv_co_truncate(bs, len, true, PREALLOC_MODE_OFF, 0, &err), 0)
            << take_error(err);
        EXPECT_EQ(bdrv_file.bdrv_co_getlength(bs), len);
        EXPECT_EQ(sh("stat -c %s " + path), std::to_string(len));
    }
    // What grew reads as zeros.
    Buf buf(512, 0xee);
    ASSERT_EQ(rw_buf(bs, false, 2048, buf.p, buf.len), 0);
    EXPECT_EQ(buf.p[0], 0);
    // Growth with preallocation (each mode's blocks: HostFileSpace below).
    EXPECT_EQ(bdrv_file.bdrv_co_truncate(bs, 8192, true, PREALLOC_MODE_FULL, 0, &err), 0)
        << take_error(err);
    EXPECT_EQ(bdrv_file.bdrv_co_truncate(bs, 16384, false, PREALLOC_MODE_FALLOC, 0, &err), 0)
        << take_error(err);
    EXPECT_EQ(bdrv_file.bdrv_co_truncate(bs, 16384, false, PREALLOC_MODE_METADATA, 0, &err),
              -ENOTSUP);
    EXPECT_EQ(take_error(err), "Unsupported preallocation mode 'metadata'");
    EXPECT_EQ(sh("stat -c %s " + path), "16384");

    // The allocated size is what stat counts; a file gone fails with its
    // errno, not a bare -1.
    ASSERT_EQ(bdrv_file.bdrv_co_truncate(bs, 1 << 20, true, PREALLOC_MODE_OFF, 0, &err), 0);
    Buf data(65536, 1);
    ASSERT_EQ(rw_buf(bs, true, 65536, data.p, data.len), 0);
    ASSERT_EQ(flush(bs), 0);
    EXPECT_EQ(bdrv_file.bdrv_co_get_allocated_file_size(bs),
              std::stoll(sh("stat -c %b " + path)) * 512);
    unlink(path.c_str());
    EXPECT_EQ(bdrv_file.bdrv_co_get_allocated_file_size(bs), -ENOENT);
    bdrv_unref(bs);
}

TEST_F(FileWin32, CreateRoundsUpAndReportsAFailedResize)
{
    static const struct {
        const char *size;
        const char *stat; // "%s %b"
    } rows[] = {
        {"1000", "1024 0"},
        {"0", "0 0"},
        {"512", "512 0"},
        {"1G", "1073741824 0"},
    };
    for (const auto &row : rows) {
        std::string path = tmp("new.img");
        ZuvoOpts *opts = zuvo_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
        zuvo_opt_set(opts, "size", row.size, &error_abort);
        Error *err = nullptr;
        EXPECT_EQ(bdrv_file.bdrv_co_create_opts(&bdrv_file, ("file:" + path).c_str(), opts, &err),
                  0)
            << take_error(err);
        zuvo_opts_del(opts);
        EXPECT_EQ(sh("stat -c '%s %b' " + path), row.stat) << row.size;
        EXPECT_EQ(sh("stat -c %a " + path), "644");
        unlink(path.c_str());
    }

    // Under a file size limit the resize fails, and creation says so.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    sighandler_t old_sig = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = {.rlim_cur = 1 << 20, .rlim_max = old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    ZuvoOpts *opts = zuvo_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
    zuvo_opt_set(opts, "size", "4M", &error_abort);
    Error *err = nullptr;
    int ret = bdrv_file.bdrv_co_create_opts(&bdrv_file, tmp("big.img").c_str(), opts, &err);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_sig);
    zuvo_opts_del(opts);
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(take_error(err), "Could not resize file: File too large");

    opts = zuvo_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
    EXPECT_EQ(bdrv_file.bdrv_co_create_opts(&bdrv_file, "/nonexistent/x.img", opts, &err), -EIO);
    EXPECT_EQ(take_error(err), "Could not create '/nonexistent/x.img': No such file or directory");
    zuvo_opts_del(opts);
}

// Creation over an image a node has open is refused by the lock before
// anything is cut: the open image keeps every byte.  Closed, it may be
// made again.
TEST_F(FileWin32, CreationOverAnOpenImageIsRefusedBeforeItIsCut)
{
    std::string path = tmp("open.img");
    make_file(path, 65536);
    ASSERT_EQ(sh("printf data | dd of=" + path + " conv=notrunc 2>/dev/null; echo $?"), "0");
    std::string sum = sh("sha256sum < " + path);
    for (int flags : {(int)BDRV_OPEN_READ_WRITE, 0}) {
        BlockDriverState *bs = open_node("file", path, flags);
        ASSERT_NE(bs, nullptr);
        ZuvoOpts *opts = zuvo_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
        zuvo_opt_set(opts, "size", "4096", &error_abort);
        Error *err = nullptr;
        EXPECT_EQ(bdrv_file.bdrv_co_create_opts(&bdrv_file, path.c_str(), opts, &err), -EBUSY)
            << flags;
        EXPECT_EQ(take_error(err),
                  "Could not create '" + path + "': the image is in use by another process");
        zuvo_opts_del(opts);
        EXPECT_EQ(sh("sha256sum < " + path), sum) << flags;
        Buf back(4, 0);
        EXPECT_EQ(rw_buf(bs, false, 0, back.p, back.len), 0);
        EXPECT_EQ(std::string((char *)back.p, 4), "data");
        bdrv_unref(bs);
    }
    ZuvoOpts *opts = zuvo_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
    zuvo_opt_set(opts, "size", "4096", &error_abort);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_file.bdrv_co_create_opts(&bdrv_file, path.c_str(), opts, &err), 0)
        << take_error(err);
    zuvo_opts_del(opts);
    EXPECT_EQ(sh("stat -c %s " + path), "4096");
    EXPECT_EQ(sh("head -c 4 " + path + " | od -An -tx1"), " 00 00 00 00");
    unlink(path.c_str());
}

TEST_F(FileWin32, TemporaryNodesDeleteTheirFileOnClose)
{
    for (int flags : {BDRV_OPEN_TEMPORARY | BDRV_OPEN_READ_WRITE, (int)BDRV_OPEN_READ_WRITE, 0}) {
        std::string path = tmp("t.img");
        make_file(path, 4096);
        BlockDriverState *bs = open_node("file", path, flags);
        ASSERT_NE(bs, nullptr);
        EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
        bdrv_unref(bs);
        EXPECT_EQ(g_file_test(path.c_str(), G_FILE_TEST_EXISTS), !(flags & BDRV_OPEN_TEMPORARY))
            << flags;
        unlink(path.c_str());
    }
}

// Reopen swaps in a handle opened by the new flags: a read-only node can
// write afterwards, an aborted reopen keeps the old handle; host devices
// are refused.
TEST_F(FileWin32, ReopenChangesTheHandle)
{
    std::string path = tmp("img");
    make_file(path, 8192);
    for (const char *aio : {"threads", "native"}) {
        SCOPED_TRACE(aio);
        BlockDriverState *bs = open_node("file", path, 0, {{"aio", aio}});
        ASSERT_NE(bs, nullptr);
        Buf buf(512, 'w');
        EXPECT_LT(rw_buf(bs, true, 0, buf.p, buf.len), 0);

        BDRVReopenState rs;
        rs.bs = bs;
        rs.flags = BDRV_OPEN_READ_WRITE;
        Error *err = nullptr;
        ASSERT_EQ(bdrv_file.bdrv_reopen_prepare(&rs, nullptr, &err), 0) << take_error(err);
        bdrv_file.bdrv_reopen_abort(&rs);
        EXPECT_LT(rw_buf(bs, true, 0, buf.p, buf.len), 0);

        ASSERT_EQ(bdrv_file.bdrv_reopen_prepare(&rs, nullptr, &err), 0) << take_error(err);
        bdrv_file.bdrv_reopen_commit(&rs);
        bs->open_flags |= BDRV_OPEN_READ_WRITE;
        EXPECT_EQ(rw_buf(bs, true, 0, buf.p, buf.len), 0);
        Buf back(512);
        EXPECT_EQ(rw_buf(bs, false, 0, back.p, back.len), 0);
        EXPECT_EQ(back.p[511], 'w');
        bdrv_unref(bs);
    }
    // A file that went away cannot be reopened.
    BlockDriverState *bs = open_node("file", path, 0);
    ASSERT_NE(bs, nullptr);
    unlink(path.c_str());
    BDRVReopenState rs;
    rs.bs = bs;
    rs.flags = 0;
    Error *err = nullptr;
    EXPECT_EQ(bdrv_file.bdrv_reopen_prepare(&rs, nullptr, &err), -EINVAL);
    EXPECT_EQ(take_error(err),
              "Could not reopen '" + path + "': The system cannot find the file specified.");
    bdrv_unref(bs);
}

TEST_F(FileWin32, DeviceProbeAndCdrom)
{
    static const struct {
        const char *name;
        int score;
    } rows[] = {
        {"/dev/cdrom", 100},         {"/dev/cdrom1", 100},    {"D:", 100},      {"\\\\.\\D:", 100},
        {"//./PhysicalDrive0", 100}, {"/dev/null", 0},        {"/dev/zero", 0}, {"disk.img", 0},
        {"D:\\disk.img", 0},         {"/dev/nonexistent", 0},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(bdrv_host_device.bdrv_probe_device(row.name), row.score) << row.name;
    }
    char drives[64] = {};
    if (GetLogicalDriveStringsA(sizeof(drives), drives) == 0) {
        std::string why;
        int ret = 0;
        EXPECT_EQ(open_node("host_device", "/dev/cdrom", 0, {}, &why, &ret), nullptr);
        EXPECT_EQ(why, "Could not open CD-ROM drive");
        ZDict *d = zdict_new();
        zdict_put_str(d, "filename", "/dev/cdrom");
        BlockDriverState *bs = bdrv_new();
        bs->opaque = g_malloc0(bdrv_host_device.instance_size);
        Error *err = nullptr;
        EXPECT_EQ(bdrv_host_device.bdrv_open(bs, d, 0, &err), -ENOENT);
        error_free(err);
        g_free(bs->opaque);
        bs->opaque = nullptr;
        zobject_unref(d);
        bdrv_unref(bs);
    }
}

// A disk with 4096-byte sectors: its block device probes as a device,
// has the device's length, aligns to 512 through the cache and to its
// logical sector when unbuffered; reopen refuses it.
TEST_F(FileWin32, HostDeviceWithLargeSectors)
{
    std::string backing = tmp("disk.img");
    make_file(backing, 4 << 20);
    ZuvoTestLoopDevice loop(backing, 4096);
    if (loop.path().empty()) {
        GTEST_SKIP() << loop.why();
    }
    EXPECT_EQ(bdrv_host_device.bdrv_probe_device(loop.path().c_str()), 100);
    std::string ss = sh("blockdev --getss " + loop.path());
    std::string sz = sh("blockdev --getsize64 " + loop.path());
    for (int flags : {0, (int)BDRV_OPEN_NO_CACHE}) {
        SCOPED_TRACE(flags);
        BlockDriverState *bs = open_node("host_device", loop.path(), flags | BDRV_OPEN_READ_WRITE);
        ASSERT_NE(bs, nullptr);
        EXPECT_EQ(std::to_string(bdrv_getlength(bs)), sz);
        EXPECT_EQ(bs->bl.request_alignment, flags ? (uint32_t)std::stoul(ss) : 512u);
        Buf buf(4096);
        ASSERT_EQ(rw_buf(bs, false, 4096, buf.p, buf.len), 0);
        EXPECT_EQ(buf.p[0], pattern(4096));
        EXPECT_EQ(buf.p[4095], pattern(8191));
        memset(buf.p, 0x42, 4096);
        ASSERT_EQ(rw_buf(bs, true, 8192, buf.p, buf.len), 0);
        ASSERT_EQ(flush(bs), 0);
        // Share modes do not keep a second writer out here: the lock does.
        std::string why;
        EXPECT_EQ(open_node("host_device", loop.path(), 0, {}, &why), nullptr);
        EXPECT_EQ(why,
                  "Could not open '" + loop.path() + "': the image is in use by another process");
        BlockDriverState *unlocked = open_node("host_device", loop.path(), 0, {{"locking", "off"}});
        EXPECT_NE(unlocked, nullptr);
        if (unlocked) {
            bdrv_unref(unlocked);
        }
        BDRVReopenState rs;
        rs.bs = bs;
        Error *err = nullptr;
        EXPECT_EQ(bdrv_file.bdrv_reopen_prepare(&rs, nullptr, &err), -EINVAL);
        EXPECT_EQ(take_error(err), "Can only reopen files");
        bdrv_unref(bs);
    }
    sh("sync");
    EXPECT_EQ(sh("dd if=" + backing + " bs=4096 skip=2 count=1 status=none | od -An -tx1 -N2"),
              " 42 42");
}

// A sparse 4 MiB image on a 1 MiB tmpfs: once the file system is full the
// write fails with -ENOSPC, which the error policies tell from -EIO.  Runs
// itself again in a namespace of its own to mount the small tmpfs.
TEST_F(FileWin32, FullDiskGivesNoSpace)
{
    const char *child = getenv("ZUVO_TEST_TMPFS_CHILD");
    if (!child) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        std::string out = sh("ZUVO_TEST_TMPFS_CHILD=1 unshare -rm '" + std::string(self) +
                             "' --gtest_filter=FileWin32.FullDiskGivesNoSpace 2>&1; echo rc=$?");
        if (out.find("Operation not permitted") != std::string::npos) {
            GTEST_SKIP() << "no mount namespace here: " << out;
        }
        EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    std::string dir = tmp("small");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(sh("mount -t tmpfs -o size=1M tmpfs '" + dir + "' 2>&1; echo $?"), "0");
    std::string path = dir + "/img";
    {
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
        close(fd);
    }
    for (const char *aio : {"threads", "native"}) {
        SCOPED_TRACE(aio);
        BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE, {{"aio", aio}});
        ASSERT_NE(bs, nullptr);
        Buf buf(256 * 1024, 0x77);
        int ret = 0;
        int64_t off = 0;
        for (; off < (4 << 20) && ret == 0; off += buf.len) {
            ret = rw_buf(bs, true, off, buf.p, buf.len);
        }
        EXPECT_EQ(ret, -ENOSPC) << "at " << off;
        bdrv_unref(bs);
    }
    sh("umount '" + dir + "'");
}

// Zero writes, discards and preallocation on the host's file systems: the
// test directory's (ext4 here) and a tmpfs.  A hole shows as fewer blocks,
// an allocation as more, the size stays where the operation says.
class HostFileSpace : public FileWin32, public testing::WithParamInterface<const char *>
{
  protected:
    std::string dir() const
    {
        return std::string(GetParam()).empty() ? zuvo_test_tmpdir() : std::string(GetParam());
    }
    static int64_t blocks(const std::string &path)
    {
        return std::stoll(sh("stat -c %b " + path));
    }
    static int64_t size(const std::string &path)
    {
        return std::stoll(sh("stat -c %s " + path));
    }
};

TEST_P(HostFileSpace, ZeroWritesDiscardAndPreallocation)
{
    if (access(dir().c_str(), W_OK) != 0) {
        GTEST_SKIP() << dir() << " is not writable";
    }
    g_autofree char *tmpl = g_strdup((dir() + "/zuvo-space-XXXXXX").c_str());
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string path = tmpl;
    std::string data(1 << 20, 'a');
    {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
    ASSERT_NE(bs, nullptr);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                                BLK_PERM_RESIZE,
                                        BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    blk_set_allow_write_beyond_eof(blk, true);
    auto zeroes_at = [&](int64_t off, int64_t len) {
        std::string buf((size_t)len, '\xee');
        EXPECT_EQ(blk_pread(blk, off, len, buf.data(), (BdrvRequestFlags)0), 0);
        return buf == std::string((size_t)len, '\0');
    };
    int64_t b0 = blocks(path);
    ASSERT_GE(b0, 2048);

    // MAY_UNMAP inside the file: a hole of 64 KiB.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 65536, 65536, BDRV_REQ_MAY_UNMAP), 0);
    EXPECT_TRUE(zeroes_at(65536, 65536));
    EXPECT_LE(blocks(path), b0 - 120);
    int64_t b_hole = blocks(path);
    // Without it, zeroes are written: the blocks stay.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 262144, 65536, (BdrvRequestFlags)0), 0);
    EXPECT_TRUE(zeroes_at(262144, 65536));
    EXPECT_EQ(blocks(path), b_hole);
    // And with NO_FALLBACK too, the host cannot: nothing changes.
    EXPECT_EQ(blk_pwrite_zeroes(blk, 393216, 65536, BDRV_REQ_NO_FALLBACK), -ENOTSUP);
    EXPECT_FALSE(zeroes_at(393216, 65536));
    ASSERT_EQ(blk_pwrite_zeroes(blk, 393216, 65536,
                                (BdrvRequestFlags)(BDRV_REQ_NO_FALLBACK | BDRV_REQ_MAY_UNMAP)),
              0);
    EXPECT_TRUE(zeroes_at(393216, 65536));
    EXPECT_LE(blocks(path), b_hole - 120);
    EXPECT_EQ(size(path), 1 << 20);

    // Past the end: allocated, the file grows to the range's end.
    ASSERT_EQ(blk_pwrite_zeroes(blk, 2 << 20, 1 << 20, BDRV_REQ_NO_FALLBACK), 0);
    EXPECT_EQ(size(path), 3 << 20);
    EXPECT_GE(blocks(path), b_hole - 136 + 2048);
    EXPECT_TRUE(zeroes_at(1 << 20, 2 << 20));

    // A discard punches a hole and keeps the size.
    int64_t b1 = blocks(path);
    ASSERT_EQ(blk_pdiscard(blk, 524288, 65536, (BdrvRequestFlags)0), 0);
    // (An extent block of the file system may come or go with a hole.)
    EXPECT_LE(blocks(path), b1 - 120);
    EXPECT_TRUE(zeroes_at(524288, 65536));
    EXPECT_EQ(size(path), 3 << 20);

    // Truncate with falloc, then full: the new part is allocated.
    Error *err = nullptr;
    int64_t b2 = blocks(path);
    ASSERT_EQ(blk_truncate(blk, 5 << 20, true, PREALLOC_MODE_FALLOC, (BdrvRequestFlags)0, &err), 0)
        << take_error(err);
    EXPECT_EQ(size(path), 5 << 20);
    EXPECT_GE(blocks(path), b2 + 4096);
    ASSERT_EQ(blk_truncate(blk, 7 << 20, true, PREALLOC_MODE_FULL, (BdrvRequestFlags)0, &err), 0)
        << take_error(err);
    EXPECT_EQ(size(path), 7 << 20);
    EXPECT_GE(blocks(path), b2 + 8192);
    EXPECT_TRUE(zeroes_at(3 << 20, 4 << 20));
    if (dir() == zuvo_test_tmpdir()) {
        // ext4 keeps a falloc'ed extent unwritten until written.
        EXPECT_EQ(sh("filefrag -v " + path + " | grep -c unwritten | tr -d '\\n' | "
                     "sed 's/^0$/none/'") != "none",
                  true);
    }
    blk_unref(blk);

    // Creation with either mode.
    for (const char *mode : {"falloc", "full"}) {
        std::string created = path + "." + mode;
        ZuvoOpts *opts = zuvo_opts_create(bdrv_file.create_opts, nullptr, false, &error_abort);
        std::string o = std::string("size=4M,preallocation=") + mode;
        ASSERT_TRUE(zuvo_opts_do_parse(opts, o.c_str(), nullptr, &error_abort));
        EXPECT_EQ(bdrv_file.bdrv_co_create_opts(&bdrv_file, created.c_str(), opts, &err), 0)
            << take_error(err);
        zuvo_opts_del(opts);
        EXPECT_EQ(size(created), 4 << 20) << mode;
        EXPECT_GE(blocks(created), 8192) << mode;
        unlink(created.c_str());
    }
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HostFileSpace, testing::Values("", "/dev/shm"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param).empty() ? "TestDirectory" : "Tmpfs";
                         });

} // namespace
